import subprocess
import sys

import kestrix
from kestrix import _kestrix


def test_package_reexports_native_names():
    assert kestrix.__version__ == _kestrix.__version__
    assert kestrix.__all__ == list(_kestrix.__all__)
    for name in kestrix.__all__:
        assert getattr(kestrix, name) is getattr(_kestrix, name)


def test_version_matches_distribution_metadata():
    from importlib.metadata import version

    assert kestrix.__version__ == version("kestrix")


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
