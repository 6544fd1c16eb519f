// Binding side: `self` for the methods and properties of a bound class, made
// only from an instance whose constructor ran.
//
// An object made by `cls.__new__(cls)` -- directly, or by unpickling a
// Python subclass that adds __getstate__ -- never runs __init__, yet
// pybind11 hands its methods a reference to freshly allocated, uninitialised
// memory. Taking `Initialised<T>` instead of `const T&` refuses such an
// object with TypeError before anything of it is read; the signature shown
// to Python stays that of `T`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace obel {

template <class T>
class Initialised {
public:
    explicit Initialised(const T* value) : value_(value) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

private:
    const T* value_;
};

}  // namespace obel

namespace pybind11::detail {

template <class T>
class type_caster<obel::Initialised<T>> {
public:
    static constexpr auto name = make_caster<T>::name;
    template <class>
    using cast_op_type = obel::Initialised<T>;

    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(T));
        if (info && src && PyObject_TypeCheck(src.ptr(), info->type)) {
            const value_and_holder vh =
                reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, /*throw_if_missing=*/false);
            // The holder is made by __init__ alone; before it, the value pointer
            // is null, and loading would allocate raw memory in its place.
            if (vh.inst && !vh.holder_constructed()) {
                const std::string got = str(type::handle_of(src).attr("__name__"));
                const std::string cls = str(handle(reinterpret_cast<PyObject*>(info->type)).attr("__name__"));
                throw type_error(got + " object is not initialised: " + cls + ".__init__ never ran on it");
            }
        }
        // Anything else (a different type) fails overload resolution as before.
        if (!base_.load(src, convert)) return false;
        value_ = static_cast<const T*>(base_.value);
        return true;
    }

    explicit operator obel::Initialised<T>() { return obel::Initialised<T>(value_); }

private:
    make_caster<T> base_;
    const T* value_ = nullptr;
};

}  // namespace pybind11::detail
