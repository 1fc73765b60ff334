#pragma once

// A small open-addressing table from text to a value, for sharing one object
// among equal texts (the labels of a list repeat from line to line). Slots
// keep the hash, so that most probes touch no text. SharedTexts adds the rule
// that decides whether sharing pays off at all.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace plimso::core::containers {

// A table from text to a value that stops taking entries at a fixed count.
template <typename Value>
class TextTable {
public:
    // max_entries: the table stops taking entries beyond this count (no default).
    explicit TextTable(std::size_t max_entries) : max_entries_(max_entries), slots_(1024) {}

    // The number of entries.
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

// One value shared among equal texts while that pays off. Texts that hardly
// repeat (such as XML paths) are not worth a table: after the first kProbe
// lookups, a table holding more than seven eighths of them is dropped and
// every later lookup misses. At most kMaxShared texts are shared.
template <typename Value>
class SharedTexts {
public:
    // How many lookups decide whether sharing goes on.
    static constexpr std::size_t kProbe = 1024;
    // The most texts held.
    static constexpr std::size_t kMaxShared = std::size_t(1) << 16;

    // The value shared for key, or nullptr (always, once sharing has stopped).
    const Value* find(std::string_view key) {
        if (!sharing_) return nullptr;
        if (++looked_up_ == kProbe && table_.size() > kProbe * 7 / 8) {
            sharing_ = false;
            return nullptr;
        }
        return table_.find(key);
    }

    // Shares value for key after a find() that missed; key must outlive the
    // table. Does nothing once sharing has stopped.
    void insert(std::string_view key, Value value) {
        if (sharing_) table_.insert(key, value);
    }

private:
    bool sharing_ = true;
    std::size_t looked_up_ = 0;
    TextTable<Value> table_{kMaxShared};
};

}  // namespace plimso::core::containers
