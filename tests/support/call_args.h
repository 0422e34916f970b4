// Calling any public call of the table generically: the handle first, then every further argument made by a maker
// the test gives (`maker.template Arg<T>(number)`, number 1 for the first argument after the handle). The sweeps
// and the dispatcher tests differ only in their makers: what a pointer, a number, an enumeration and a record are.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "vektypes.h"

namespace testsupport {

// A call's answer as a number: a pointer as its address.
template <typename T>
UINT64 AsNumber(T Value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<UINTN>(Value);
    } else {
        return static_cast<UINT64>(Value);
    }
}

// What a call answered: its value as a number (0 for a call that answers nothing), and whether it is a status.
struct CallAnswer {
    UINT64 value = 0;
    bool status = false;
};

template <typename R, typename H, typename... A, typename Maker>
CallAnswer CallMade(R (*Function)(H, A...), std::type_identity_t<H> Handle, Maker &&Make) {
    return [&]<size_t... I>(std::index_sequence<I...>) -> CallAnswer {
        if constexpr (std::is_void_v<R>) {
            Function(Handle, Make.template Arg<A>(static_cast<UINT32>(I + 1))...);
            return {};
        } else {
            return {AsNumber(Function(Handle, Make.template Arg<A>(static_cast<UINT32>(I + 1))...)),
                    std::is_same_v<R, VEK_STATUS>};
        }
    }(std::index_sequence_for<A...>{});
}

// The plain argument of type T: a pointer to `Buffer` (a callback: none), enumerations their first value, records
// zeroed, numbers and flags 1 (a count of one, an enable, never the 0 a zero check refuses).
template <typename T>
T PlainArgument([[maybe_unused]] void *Buffer) {
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return nullptr;
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(Buffer);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(0);
    } else if constexpr (std::is_class_v<T>) {
        return T{};
    } else {
        return static_cast<T>(1);
    }
}

// The number of arguments after the handle.
template <typename R, typename H, typename... A>
constexpr UINT32 ArgumentCount(R (*)(H, A...)) {
    return sizeof...(A);
}

// The largest value argument `Number` holds (0 when it is not a number).
template <typename R, typename H, typename... A>
UINT64 ArgumentWidth(R (*)(H, A...), UINT32 Number) {
    UINT64 width = 0;
    UINT32 at = 0;
    (
        [&] {
            ++at;
            if constexpr (std::is_integral_v<A>) {
                if (at == Number) width = static_cast<UINT64>(std::numeric_limits<std::make_unsigned_t<A>>::max());
            }
        }(),
        ...);
    return width;
}

}  // namespace testsupport
