"""The base library the module carries: importing the module registers its
flags and hooks, and never ends the host process."""

import os
import subprocess
import sys

from conftest import BUILD_DIR, SHIPPED_DIR

HOST_FLAGS = os.path.join(BUILD_DIR, "testing", "host_flags.so")


def run(code, **env):
    """Runs `code` in a fresh interpreter that imports the shipped module,
    with the environment variables `env` added."""
    full_env = dict(os.environ, PYTHONPATH=SHIPPED_DIR)
    for name in ("ZENTOR_LOGTOSTDERR", "ZENTOR_ALSOLOGTOSTDERR", "MARL_TASK_HANDLE"):
        full_env.pop(name, None)
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full_env,
                          capture_output=True, text=True, timeout=60)


def test_import_into_a_host_that_already_has_a_flag_v_keeps_running():
    result = run(
        "import ctypes\n"
        f"host = ctypes.CDLL({HOST_FLAGS!r}, mode=ctypes.RTLD_GLOBAL)\n"
        "host.host_flag_file.restype = ctypes.c_char_p\n"
        "import corva\n"
        "print(host.host_flag_v())\n"
        "for name in (b'v', b'vmodule', b'logtostderr', b'dump_stack_frames_limit'):\n"
        "    print(name.decode(), host.host_flag_file(name).decode())\n"
        "print('still running')\n")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "7"
    assert lines[1].startswith("v ") and lines[1].endswith("host_flags.cc")
    assert lines[2].startswith("vmodule ") and lines[2].endswith("host_flags.cc")
    assert lines[3] == "logtostderr base/logging"
    assert lines[4] == "dump_stack_frames_limit base/examine_stack"
    assert lines[5] == "still running"
    errors = result.stderr.splitlines()
    assert len(errors) == 2, result.stderr
    assert errors[0].startswith("ERROR: flag 'v' of base/vlog_is_on is not registered")
    assert errors[1].startswith("ERROR: flag 'vmodule' of base/vlog_is_on is not registered")


def test_import_registers_the_flags_of_the_base_library():
    result = run(
        "import corva\n"
        "print('imported')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "imported\n"
    assert result.stderr == ""


def test_a_bad_environment_value_is_reported_not_fatal():
    result = run("import corva\nprint('imported')\n", ZENTOR_LOGTOSTDERR="maybe",
                 ZENTOR_ALSOLOGTOSTDERR=" No ")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "imported\n"
    assert result.stderr == (
        "ERROR: environment variable ZENTOR_LOGTOSTDERR has the value 'maybe', "
        "which is not a boolean value; using the default true\n")


def test_each_module_build_carries_its_own_build_stamp():
    # The stamp's texts are constant data of the module file: its own label
    # and path, not those of the base library it links.
    from conftest import SHIPPED_MODULE, TESTING_MODULE
    for path, label in ((SHIPPED_MODULE, b"//bindings:corva"),
                        (TESTING_MODULE, b"//tests:corva_testing")):
        with open(path, "rb") as module:
            data = module.read()
        assert label + b"\0" in data, path
        assert os.path.realpath(path).encode() + b"\0" in data, path
        assert b"//base:corva_base" not in data, path


def test_a_library_defining_a_taken_flag_after_the_import_is_ended_by_abseil():
    # The limit the README states: the module's flags are registered first,
    # and Abseil ends a process in which a second library defines one of
    # them.
    result = run(
        "import ctypes\n"
        "import corva\n"
        f"ctypes.CDLL({HOST_FLAGS!r}, mode=ctypes.RTLD_GLOBAL)\n"
        "print('still running')\n")
    assert result.returncode == 1
    assert "still running" not in result.stdout
    assert "ERROR: Flag 'v' was defined more than once" in result.stderr
