#pragma once
// A non-owning reference to a callable, for the per-value callbacks of the
// column walks: they run millions of times and are never kept, so neither
// the allocation nor the copy of a std::function is wanted. The callable must
// outlive the call that receives the reference (a lambda written in the
// argument list does).
#include <memory>
#include <type_traits>
#include <utility>

namespace ks {

template <typename Signature>
class function_ref;

template <typename R, typename... Args>
class function_ref<R(Args...)> {
public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, function_ref>
                                                 && std::is_invocable_r_v<R, F&, Args...>>>
  function_ref(F&& callable) noexcept
    : _object(const_cast<void*>(static_cast<void const*>(std::addressof(callable))))
    , _call([](void* object, Args... args) -> R {
        return (*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(object))(std::forward<Args>(args)...);
      })
  {
  }

  R operator()(Args... args) const { return _call(_object, std::forward<Args>(args)...); }

private:
  void* _object;
  R (*_call)(void*, Args...);
};

} // namespace ks
