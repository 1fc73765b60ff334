#pragma once

// A small open-addressing table from text to a value, for sharing one object
// among equal texts (the labels of a list repeat from line to line). Slots
// keep the hash, so that most probes touch no text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace plimso::core::listfile {

template <typename Value>
class TextTable {
public:
    // max_entries: the table stops taking entries beyond this count (no default).
    explicit TextTable(std::size_t max_entries) : max_entries_(max_entries), slots_(1024) {}

    std::size_t size() const { return size_; }

    // The value stored for key, or nullptr.
    const Value* find(std::string_view key) const {
        const std::uint64_t hash = hash_of(key);
        for (std::size_t i = hash & mask(); slots_[i].used; i = (i + 1) & mask()) {
            const Slot& slot = slots_[i];
            if (slot.hash == hash && slot.key == key) return &slot.value;
        }
        return nullptr;
    }

    // Stores value for key, which must not be in the table and must outlive
    // it; does nothing once the table holds max_entries entries.
    void insert(std::string_view key, Value value) {
        if (size_ >= max_entries_) return;
        if (2 * (size_ + 1) > slots_.size()) grow();
        place(Slot{hash_of(key), key, value, true});
        ++size_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::string_view key;
        Value value{};
        bool used = false;
    };

    std::size_t max_entries_;
    std::size_t size_ = 0;
    std::vector<Slot> slots_;

    std::size_t mask() const { return slots_.size() - 1; }
    static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    void place(const Slot& slot) {
        std::size_t i = slot.hash & mask();
        while (slots_[i].used) i = (i + 1) & mask();
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.used) place(slot);
        }
    }
};

}  // namespace plimso::core::listfile
