"""The injected namespace `__vd__` and the core accessor."""
import builtins
import subprocess
import sys

import pytest

from quillon.tarvine.builtin_hooks import InjectedNames, injected
from quillon.tarvine.core_access import state

# Generated code depends on these texts, so they are pinned one by one.
NAMES = {
    "GET_FRAME_SCOPE": "__get_frame_scope__",
    "FRAME_CONTEXT": "__frame_context__",
    "FRAME_CONTEXT_ASYNC": "__frame_context_async__",
    "STUB": "__vd_stub__",
    "METHOD_FRAME_RELOAD_HANDLER": "__method_frame_reload_handler__",
    "METHOD_FRAME_RELOAD_HANDLER_ASYNC": "__method_frame_reload_handler_async__",
    "MODULE_FRAME_RELOAD_HANDLER": "__module_frame_reload_handler__",
    "REGISTER_CLOSURE": "__register_closure__",
    "ON_EXCEPTION": "__vd_on_exception__",
    "ON_EXCEPTION_ASYNC": "__vd_on_exception_async__",
    "ON_MODULE_FRAME_START": "__vd_on_module_frame_start__",
    "RETURN_FROM_MODULE": "__return_from_module__",
    "CORE": "__vd_core__",
    "IS_EXCEPTION_ACCEPTED": "__vd__is_exception_accepted__",
    "SHOULD_EXECUTE_NO_RELOAD": "__vd__should_execute_no_reload__",
    "GET_ROOT_ASSIGN_TARGET": "__vd__get_root_assign_target__",
    "TRACK_EXCEPTIONS": "__vd__track_exceptions__",
    "DISABLE_TRACE": "__vd__disable_trace__",
    "ENABLE_TRACE_FOR_FRAME": "__vd__enable_trace_for_frame__",
    "SLEEP": "__vd_sleep__",
    "SYS": "__vd_sys__",
}


def test_name_table_is_exact():
    constants = {k: v for k, v in vars(InjectedNames).items() if k.isupper()}
    assert constants == NAMES


def test_namespace_is_installed_in_builtins():
    assert builtins.__vd__ is injected
    assert isinstance(injected, InjectedNames)


@pytest.mark.parametrize("name, text", [
    (InjectedNames.FRAME_CONTEXT, "__vd__.__frame_context__"),
    ("not_in_table", "__vd__.not_in_table"),
    ("", "__vd__."),
])
def test_lookup_builds_the_source_text(name, text):
    assert injected.lookup(name) == text


def test_define_replaces_and_compiled_code_sees_the_new_value():
    code = compile("__vd__.__test_hook__()", "<generated>", "eval")
    injected.define("__test_hook__", lambda: 1)
    assert eval(code, {}) == 1
    injected.define("__test_hook__", lambda: 2)
    assert eval(code, {}) == 2


def test_core_accessor_before_and_after_registration():
    previous = getattr(injected, InjectedNames.CORE, None)
    try:
        injected.define(InjectedNames.CORE, None)
        assert state.has_core() is False
        with pytest.raises(RuntimeError, match="^Core not ready$"):
            state.core
        marker = object()
        injected.define(InjectedNames.CORE, marker)
        assert state.core is marker
        assert state.has_core() is True
    finally:
        injected.define(InjectedNames.CORE, previous)


def test_import_replaces_an_existing_vd_attribute(python_env):
    code = (
        "import builtins; builtins.__vd__ = 'old'\n"
        "from quillon.tarvine.builtin_hooks import injected\n"
        "assert builtins.__vd__ is injected\n"
        "from quillon.tarvine.core_access import state\n"
        "assert not state.has_core()\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=python_env, timeout=60)
