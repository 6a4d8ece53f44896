// A named table of factories for one base class, filled by static
// registration objects before main runs; GE backends and host shells each
// have one. Names are looked up, never indexed: registration order across
// files is not fixed.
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

    static Registry& get() {
        static Registry registry;
        return registry;
    }

    // A name registered again keeps its place and takes the new factory and
    // description.
    void add(std::string name, Factory factory, std::string description) {
        if (Entry* entry = find(name)) {
            entry->factory = std::move(factory);
            entry->description = std::move(description);
            return;
        }
        entries.push_back({std::move(name), std::move(description), std::move(factory)});
    }

    // Empty for a name that is not registered.
    std::string description(std::string_view name) const {
        const Entry* entry = find(name);
        return entry != nullptr ? entry->description : std::string();
    }

    // Null for an unknown name or an entry without a factory.
    std::unique_ptr<T> make(std::string_view name) const {
        const Entry* entry = find(name);
        return entry != nullptr && entry->factory ? entry->factory() : nullptr;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        result.reserve(entries.size());
        for (const Entry& entry : entries) {
            result.push_back(entry.name);
        }
        return result;
    }

    std::vector<Entry> entries;

private:
    Entry* find(std::string_view name) {
        for (Entry& entry : entries) {
            if (entry.name == name) {
                return &entry;
            }
        }
        return nullptr;
    }
    const Entry* find(std::string_view name) const { return const_cast<Registry*>(this)->find(name); }
};

}  // namespace kelvane
