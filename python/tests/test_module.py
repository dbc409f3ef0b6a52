import subprocess
import sys

import pytest

import kestrix
from kestrix import _kestrix


def test_package_reexports_native_names():
    assert kestrix.__version__ == _kestrix.__version__
    assert kestrix.__all__ == list(_kestrix.__all__)
    for name in kestrix.__all__:
        assert getattr(kestrix, name) is getattr(_kestrix, name)
    assert kestrix.PanicException is _kestrix.PanicException


def test_version_matches_distribution_metadata():
    from importlib.metadata import version

    assert kestrix.__version__ == version("kestrix")


def test_all_lists_registered_names_in_order():
    assert _kestrix.__all__ == [
        "Grammar",
        "ExactToken",
        "ExactTokens",
        "Optimization",
        "BoundaryTriggerDetail",
        "Vocab",
        "Constraint",
        "ConstraintState",
    ]
    assert _kestrix.__doc__ == ""


@pytest.mark.parametrize(
    "cls, module, doc",
    [
        (_kestrix.ExactToken, "kestrix", "One exact model token, retaining its complete vocabulary identity."),
        (_kestrix.ExactTokens, "kestrix", "A nonempty set of exact model tokens, retaining its vocabulary identity."),
        (
            _kestrix.Optimization,
            "kestrix",
            "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged.",
        ),
        (
            _kestrix.BoundaryTriggerDetail,
            "kestrix",
            "Optional boundary-query metadata, built before compile or link returns.",
        ),
        (_kestrix.Vocab, "kestrix._kestrix", None),
    ],
)
def test_classes_have_module_and_doc(cls, module, doc):
    assert cls.__module__ == module
    assert cls.__doc__ == doc


@pytest.mark.parametrize("name", list(_kestrix.__all__))
def test_classes_have_no_constructor_and_no_subclasses(name):
    cls = getattr(_kestrix, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        cls(1, key=2)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weakref():
    import weakref

    token = _kestrix.Vocab.from_dict({b"a": 1}).token(1)
    with pytest.raises(AttributeError):
        token.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(token)


def test_method_docs_carry_signature_and_text():
    assert _kestrix.Vocab.token.__doc__ == (
        "token(self, id)\n\nResolve one exact token, preserving this complete vocabulary identity."
    )
    assert _kestrix.Vocab.from_dict.__doc__ == "from_dict(token_to_id)"


def test_panic_exception_is_a_base_exception_only():
    assert issubclass(kestrix.PanicException, BaseException)
    assert not issubclass(kestrix.PanicException, Exception)


needs_hooks = pytest.mark.skipif(
    not hasattr(_kestrix, "_raise_for_test"), reason="module built without test hooks (KESTRIX_BUILD_TESTS=OFF)"
)


@needs_hooks
@pytest.mark.parametrize(
    "kind, exception, text",
    [
        ("stop", kestrix.PanicException, "boom"),
        ("invariant", kestrix.PanicException, "boom"),
        ("resource_limit", kestrix.PanicException, "resource limit exceeded: boom"),
        ("std", kestrix.PanicException, "boom"),
        ("other", kestrix.PanicException, "unknown C++ exception at the Python boundary"),
        ("error", ValueError, "Constraint state error: boom"),
        ("bad_alloc", MemoryError, None),
    ],
)
def test_cpp_failures_become_python_exceptions(kind, exception, text):
    with pytest.raises(BaseException) as info:
        _kestrix._raise_for_test(kind, "boom")
    assert type(info.value) is exception
    if text is not None:
        assert str(info.value) == text
    # No chaining: the library's text is the whole story.
    assert info.value.__cause__ is None and info.value.__context__ is None


@needs_hooks
def test_panic_is_not_caught_by_except_exception():
    caught = None
    try:
        try:
            _kestrix._raise_for_test("stop", "unwrap on a failed result")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            caught = "Exception"
    except kestrix.PanicException as panic:
        caught = str(panic)
    assert caught == "unwrap on a failed result"


def test_import_fails_without_numpy():
    # numpy is loaded at start-up: a module that cannot make mask arrays must
    # not import. A fresh interpreter with numpy blocked shows it.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import kestrix\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError"), out.stdout + out.stderr


def test_import_is_warning_free_and_idempotent():
    code = (
        "import sys, importlib\n"
        "import kestrix._kestrix as k\n"
        "del sys.modules['kestrix._kestrix']\n"
        "k2 = importlib.import_module('kestrix._kestrix')\n"
        "assert k2.Vocab is k.Vocab and k2.Optimization.AUTO is k.Optimization.AUTO\n"
        "assert k2.__all__ == k.__all__\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr
