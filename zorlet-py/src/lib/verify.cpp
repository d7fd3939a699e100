// verify(): the damage check of a persistent store.
//
// The walk runs in a child process (backend/lmdb/verify.h), so a damaged page
// that crashes LMDB ends the child, never the caller. The call takes shared
// access and releases the interpreter lock while the child works.
#include "args.h"
#include "methods.h"
#include "native_store.h"
#include "py_ref.h"
#include "backend/lmdb/verify.h"

namespace zorlet_py {

namespace {

using zorlet_store::backend::lmdb::VerifyReport;

// {"ok": bool, "problems": [str], "checked": {database: entries}, "purged_leftovers": int}
PyObject* report_to_dict(const VerifyReport& report) {
  PyRef problems(PyList_New(static_cast<Py_ssize_t>(report.problems.size())));
  if (!problems) return nullptr;
  for (size_t i = 0; i < report.problems.size(); ++i) {
    PyObject* item = str_of(report.problems[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(problems.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyRef checked(PyDict_New());
  if (!checked) return nullptr;
  for (const auto& [name, entries] : report.checked) {
    PyRef count(py_u64(entries));
    if (!count || PyDict_SetItemString(checked.get(), name.c_str(), count.get()) < 0) return nullptr;
  }
  PyRef leftovers(py_u64(report.purged_leftovers));
  PyRef ok(py_bool(report.ok()));
  PyRef dict(PyDict_New());
  if (!dict || !leftovers || !ok) return nullptr;
  if (PyDict_SetItemString(dict.get(), "ok", ok.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "problems", problems.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "checked", checked.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "purged_leftovers", leftovers.get()) < 0)
    return nullptr;
  return dict.release();
}

// verify()
PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<0> kSig{"verify", {}, 0};
  std::array<PyObject*, 0> a{};
  if (!kSig.bind(args, nargs, kwnames, a)) return nullptr;
  return with_access(self, Access::Shared, [](NativeStore& s) -> PyObject* {
    auto directory = s.data_directory();
    if (!directory) return report_to_dict(VerifyReport{});  // in memory: nothing on disk to check
    VerifyReport report = without_gil([&] { return zorlet_store::backend::lmdb::verify_in_child(*directory); });
    return report_to_dict(report);
  });
}

}  // namespace

extern const PyMethodDef kVerifyMethods[] = {
    {"verify", ZORLET_FASTCALL(verify), kFastKw,
     "verify($self)\n--\n\n"
     "Check the store on disk for damage without risking this process.\n\n"
     "Walks every database in a separate process and checks each entry's key and value sizes, that\n"
     "every stored record decodes, and that every index entry points at a claim that exists. Returns\n"
     "{\"ok\": bool, \"problems\": [str, ...], \"checked\": {database_name: entries}, \"purged_leftovers\": int}.\n"
     "At most 100 problems are listed, the last line counting the rest. A walk that crashes on a damaged\n"
     "page gives ok False with the signal named. Index entries that purge_source leaves behind by design\n"
     "are counted in purged_leftovers, not reported. An in-memory store returns ok with nothing checked."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zorlet_py
