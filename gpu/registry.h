// A named registry of factories: one per product type (GE backends, host
// shells), filled by static registration objects before main and read by
// name afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

template <typename T>
class Registry {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    struct Entry {
        std::string name;
        std::string description;
        Factory factory;
    };

    // Built on first use, so registrations from other files' static objects
    // never meet an unconstructed registry.
    static Registry& get() {
        static Registry instance;
        return instance;
    }

    // A name registered again keeps its place, so the order in which the
    // choices are listed does not depend on who registered last.
    void add(std::string name, Factory factory, std::string description) {
        for (Entry& entry : entries_) {
            if (entry.name == name) {
                entry.factory = std::move(factory);
                entry.description = std::move(description);
                return;
            }
        }
        entries_.push_back(Entry{std::move(name), std::move(description), std::move(factory)});
    }

    // "" for a name that is not registered.
    std::string description(std::string_view name) const {
        for (const Entry& entry : entries_) {
            if (entry.name == name) {
                return entry.description;
            }
        }
        return {};
    }

    // In registration order.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    Registry() = default;
    std::vector<Entry> entries_;
};

}  // namespace kelvane
