/*
 * Pairs the current os.fork with the Core in one callable and installs that as os.fork, so a call
 * forks first and looks up the Core's attributes only afterwards, in whichever process it is then
 * running.
 */
#include "fast/fork_hook.hpp"
#include "fast/utils/typed_reads.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::fast::fork_hook {

nb::object ForkedFork::operator()() const {
    nb::object pid = original_fork();
    // A non-int result raises before either reinitialisation.
    if (!PyLong_Check(pid.ptr()))
        qn::raise<qn::TypeError>("os.fork must return an int, not {}",
                                 utils::typed_reads::class_name_of(pid));
    core.attr("debugger").attr("reinitialize")();
    core.attr("ide").attr("reinitialize")();
    return pid;
}

void install_fork_hook(nb::handle core) {
    nb::module_ os = qn::import("os");
    nb::object wrapper = nb::cast(ForkedFork{nb::borrow(core), os.attr("fork")});
    nb::setattr(os, "fork", wrapper);
}

} // namespace quillon::fast::fork_hook
