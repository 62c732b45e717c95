#include "fast/fork_hook.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::fast::fork_hook {

nb::object ForkedFork::operator()() const {
    nb::object pid = original_fork();
    if (!PyLong_Check(pid.ptr()))
        qn::raise<qn::TypeError>("os.fork must return an int, not {}",
                                 nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(pid.ptr()))).attr("__name__"));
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
