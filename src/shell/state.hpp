// Shared state registered with the shell by its type: one instance of each
// type for the life of the process, fetched by commands on any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tonvexa {

class StateRegistry {
public:
    // Registers `value` as the instance of T. True when T was new; false
    // when an instance of T was registered before (that one stays).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard guard(lock_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The registered instance of T, or null when none was registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard guard(lock_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex lock_;
    std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace tonvexa
