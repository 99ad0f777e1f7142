/*
 * Checks the version test as plain string logic, then runs the module entry inside an embedded
 * interpreter. Each entry test uses its own module name, because submodules are entered in
 * sys.modules under dotted names and would be reused by a later test. The fake bindings append to
 * the vector that `calls` points at, so a test sets `calls` to its local vector before running the
 * entry and then reads which bindings ran, in order. A failed entry leaves a Python error pending;
 * PendingImportErrorText takes it, so the next test starts without one.
 */
#include "bindings/module_entry.h"

#include <pybind11/embed.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

TEST(VersionCheckTest, AcceptsOnlyTheCompiledForVersionFollowedByANonDigit) {
  struct Case {
    const char* version;
    bool accepted;
  } cases[] = {
      {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11", true},
      {"3.11+", true},
      {"3.110", false},
      {"3.1", false},
      {"3.12.0", false},
      {"2.7.18", false},
      {"", false},
  };
  // "3.110" begins with "3.11", but the next character is the digit 0, so it is refused; "3.1" is
  // shorter than the prefix and fails the comparison itself.
  for (const Case& c : cases) {
    EXPECT_EQ(IsCompatibleInterpreterVersion("3.11", c.version), c.accepted) << c.version;
  }
  EXPECT_TRUE(IsCompatibleInterpreterVersion("2.7", "2.7.18 (default)"));
  EXPECT_FALSE(IsCompatibleInterpreterVersion("2.7", "2.70"));
}

TEST(VersionCheckTest, MismatchTextNamesBothVersions) {
  EXPECT_EQ(VersionMismatchMessage("3.11", "3.12.0 (main)"),
            "Python version mismatch: module was compiled for Python 3.11, but the "
            "interpreter version is incompatible: 3.12.0 (main).");
}

class ModuleEntryTest : public testing::Test {
 protected:
  // The interpreter is left running: pybind11 cannot start a second one.
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) py::initialize_interpreter();
  }

  // A definition per test, so that each creates its own module tree. A
  // module keeps pointing at its definition, and modules live as long as
  // the interpreter: the definitions are kept for the whole run.
  static PyModuleDef* NewDef(const char* name) {
    // A deque's push_back leaves existing elements in place, so pointers handed out earlier stay
    // valid; a growing vector would move them.
    static std::deque<PyModuleDef>* const defs = new std::deque<PyModuleDef>();
    defs->push_back(PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr,
                                nullptr, nullptr, nullptr});
    return &defs->back();
  }

  // The type is checked first because constructing error_already_set fetches the pending error and
  // clears it. The text is the exception value alone, without the type name.
  static std::string PendingImportErrorText() {
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
    py::error_already_set error;
    return py::str(error.value());
  }

  static bool InSysModules(const std::string& name) {
    return py::module_::import("sys").attr("modules").contains(name);
  }
};

// Borrowed pointer to the running test's local vector, valid only until that test returns.
std::vector<std::string>* calls = nullptr;

void RecordFirst(const py::module_& m) {
  calls->push_back("first");
  m.attr("__doc__") = "first bindings.";
}
void RecordLast(const py::module_&) { calls->push_back("last"); }
void ThrowStdException(const py::module_&) {
  calls->push_back("throwing");
  throw std::runtime_error("Unable to register class Widget: already registered");
}
void ThrowPythonError(const py::module_&) {
  calls->push_back("throwing");
  // The error must be set before the throw, since the error_already_set constructor captures
  // whatever is pending.
  PyErr_SetString(PyExc_ValueError, "bad value");
  throw py::error_already_set();
}

TEST_F(ModuleEntryTest, ThrowingBindingBecomesImportErrorWithItsExactText) {
  std::vector<std::string> seen;
  calls = &seen;
  PyObject* module = RunModuleEntry(
      NewDef("entry_a"), Py_GetVersion(),
      {{"transport.buffer", &RecordFirst}, {"proto.status_proto", &ThrowStdException},
       {"transport.chunked_buffer", &RecordLast}});
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(PendingImportErrorText(), "Unable to register class Widget: already registered");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "throwing"}));
  // What ran before the failure stays registered.
  EXPECT_EQ(py::module_::import("sys")
                .attr("modules")["entry_a.transport.buffer"]
                .attr("__doc__")
                .cast<std::string>(),
            "first bindings.");
}

TEST_F(ModuleEntryTest, CapturedInterpreterErrorKeepsItsTextButNotItsType) {
  std::vector<std::string> seen;
  calls = &seen;
  PyObject* module =
      RunModuleEntry(NewDef("entry_b"), Py_GetVersion(),
                     {{"transport.buffer", &ThrowPythonError}, {"transport.http_client", &RecordLast}});
  EXPECT_EQ(module, nullptr);
  // The type name survives only as text: what() puts it before the message, and the entry raises
  // that string as ImportError.
  EXPECT_EQ(PendingImportErrorText(), "ValueError: bad value");
  EXPECT_EQ(seen, (std::vector<std::string>{"throwing"}));
}

TEST_F(ModuleEntryTest, RefusedVersionCreatesNothing) {
  std::vector<std::string> seen;
  calls = &seen;
  PyObject* module = RunModuleEntry(NewDef("entry_c"), "3.12.1 (main)",
                                    {{"transport.buffer", &RecordFirst}});
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(PendingImportErrorText(),
            std::string("Python version mismatch: module was compiled for Python ") +
                kCompiledForVersion +
                ", but the interpreter version is incompatible: 3.12.1 (main).");
  EXPECT_TRUE(seen.empty());
  // The version check comes before any module is created, so not even the first package is
  // entered.
  EXPECT_FALSE(InSysModules("entry_c.transport"));
}

TEST_F(ModuleEntryTest, BuildsTheWholeTreeWithTheShippedBindings) {
  PyObject* raw = RunModuleEntry(NewDef("entry_d"), Py_GetVersion(), ShippedBindings());
  ASSERT_NE(raw, nullptr);
  // The entry returns a new reference, so it is stolen; borrowing would add a count that nobody
  // drops.
  py::module_ top = py::reinterpret_steal<py::module_>(raw);
  EXPECT_TRUE(top.attr("__doc__").is_none());
  EXPECT_EQ(top.attr("__version__").cast<std::string>(), kModuleVersion);
  for (const char* relative : SubmoduleTree()) {
    const std::string name = std::string("entry_d.") + relative;
    ASSERT_TRUE(InSysModules(name)) << name;
    py::object attr = top;
    // For "transport.buffer" this steps from the top module to transport, then buffer, which must
    // be the very object sys.modules holds.
    for (const auto& part : py::str(relative).attr("split")(".")) attr = attr.attr(part);
    EXPECT_TRUE(attr.is(py::module_::import("sys").attr("modules")[name.c_str()])) << name;
  }
  // Five packages plus fifteen leaves, with one shipped binding for each leaf.
  EXPECT_EQ(SubmoduleTree().size(), 20u);
  EXPECT_EQ(ShippedBindings().size(), 15u);
}

}  // namespace
}  // namespace bindings
}  // namespace corva
