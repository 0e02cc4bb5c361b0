// Small type tests shared by the JSON record reader and the command result writer.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

namespace core {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace core
