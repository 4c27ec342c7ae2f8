#include "shell/facility_resources.hpp"

#include "common/text.hpp"

namespace tonvexa {

Result<std::uint32_t> ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard guard(lock_);
    if (entries_.size() >= max_resources) {
        return fail(format("too many open resources (at most {}): close some first", max_resources));
    }
    // Ids are not reused while the process runs, so a stale id never names
    // a newer resource; 0 is never given.
    if (next_ == 0) return fail("resource ids are exhausted");
    const std::uint32_t rid = next_++;
    entries_.emplace(rid, std::move(resource));
    return rid;
}

Result<void> ResourceTable::close(std::uint32_t rid) {
    std::shared_ptr<Resource> dropped;  // destroyed outside the lock
    std::lock_guard guard(lock_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return fail(format("no resource with id {}", rid));
    dropped = std::move(it->second);
    entries_.erase(it);
    return {};
}

std::size_t ResourceTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

Result<std::shared_ptr<Resource>> ResourceTable::find(std::uint32_t rid) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return fail(format("no resource with id {}", rid));
    return it->second;
}

std::string ResourceTable::bad_type_text(std::uint32_t rid) {
    return format("resource {} is not of the kind this command takes", rid);
}

}  // namespace tonvexa
