// Clean-up on every road out of a scope, in place of hand-written
// `try { ... } catch (...) { undo(); throw; }` blocks.
//
//   auto restore = qn::on_scope_exit([&] { ... });   // always
//   auto undo = qn::on_failure([&] { ... });         // only while unwinding
//   undo.dismiss();                                   // keep the change
//   qn::SetForScope in(t_current, &mine);             // a thread-local, put back
//
// A Python error raised by the clean-up while another error is unwinding is
// reported as unraisable (the first error wins, as in a `finally` block that
// must not hide it); raised on a normal exit, it propagates.
#pragma once

#include <nanobind/nanobind.h>
#include <exception>
#include <utility>

namespace qn {

namespace nb = nanobind;

enum class When { Always, OnFailure };

template <typename F>
class ScopeGuard {
public:
    ScopeGuard(F f, When when) : f_(std::move(f)), when_(when), unwinding_(std::uncaught_exceptions()) {}
    ScopeGuard(ScopeGuard &&other) noexcept
        : f_(std::move(other.f_)), when_(other.when_), unwinding_(other.unwinding_), active_(other.active_) {
        other.active_ = false;
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    void dismiss() noexcept { active_ = false; }

    ~ScopeGuard() noexcept(false) {
        if (!active_) return;
        bool failing = std::uncaught_exceptions() > unwinding_;
        if (when_ == When::OnFailure && !failing) return;
        if (!failing) {
            f_();
            return;
        }
        try {
            f_();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("while cleaning up after an error");
        }
    }

private:
    F f_;
    When when_;
    int unwinding_;
    bool active_ = true;
};

template <typename F>
[[nodiscard]] ScopeGuard<F> on_scope_exit(F f) { return ScopeGuard<F>(std::move(f), When::Always); }

template <typename F>
[[nodiscard]] ScopeGuard<F> on_failure(F f) { return ScopeGuard<F>(std::move(f), When::OnFailure); }

// `slot` (a thread-local, say) holds `value` for the scope, and what it held
// before once the scope ends; nested uses unwind in order.
template <typename T>
class SetForScope {
public:
    SetForScope(T &slot, T value) : slot_(slot), outer_(slot) { slot_ = value; }
    ~SetForScope() { slot_ = outer_; }
    SetForScope(const SetForScope &) = delete;
    SetForScope &operator=(const SetForScope &) = delete;

private:
    T &slot_;
    T outer_;
};

} // namespace qn
