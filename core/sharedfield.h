// A plain field of a record that one thread writes while other threads read it
// (a counter, a flag, a setting) and through which no other memory is handed
// over: every access on both sides goes through these, atomic and relaxed. The
// record keeps its plain layout, so the tracked allocator's zero fill still
// makes it 0.
#pragma once

#include <atomic>
#include <type_traits>

template <typename T> inline T SharedField_Load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <typename T> inline void SharedField_Store(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T> inline void SharedField_Add(T &field, std::type_identity_t<T> amount) {
    std::atomic_ref<T>(field).fetch_add(amount, std::memory_order_relaxed);
}
