// Resources that the built-in facilities hold for the page between calls (an
// open line reader of the fs facility, say), each under a numeric id that the
// page passes back; "plugin:resources|close" drops one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/result.hpp"

namespace tonvexa {

class Resource {
public:
    virtual ~Resource() = default;
};

class ResourceTable {
public:
    // A page that never closes what it opens must not exhaust the process's
    // files or memory.
    static constexpr std::size_t max_resources = 256;

    // Stores a resource; its id, or an error when the table is full.
    Result<std::uint32_t> add(std::shared_ptr<Resource> resource);
    // The resource of that id and type, or an error naming the id.
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
        auto any = find(rid);
        if (!any) return std::unexpected(any.error());
        auto typed = std::dynamic_pointer_cast<T>(*any);
        if (!typed) return fail(bad_type_text(rid));
        return typed;
    }
    // Drops a resource; an error when no resource has that id.
    Result<void> close(std::uint32_t rid);
    std::size_t size() const;

private:
    Result<std::shared_ptr<Resource>> find(std::uint32_t rid) const;
    static std::string bad_type_text(std::uint32_t rid);

    mutable std::mutex lock_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> entries_;
};

}  // namespace tonvexa
