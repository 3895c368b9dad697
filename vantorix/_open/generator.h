// Python generators whose bodies are C++ step objects.
//
// A step object runs its body from one yield to the next. The generator
// itself is a real Python generator (a small driver function compiled when
// the module loads), so laziness, send/throw/close, GeneratorExit and the
// finaliser that closes a generator left after `for ... break` are Python's
// own; the step only decides what happens between two yields.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

class Step {
public:
    virtual ~Step() = default;
    // Runs the body up to its next yield and returns the item, or a null
    // object when the body finished. `sent` is what the consumer sent (None
    // for next()). Raising ends the generator with that error.
    virtual py::object resume(py::handle sent) = 0;
    // The error `exc` arrived at the suspended yield (throw(), close()'s
    // GeneratorExit, the finaliser). Handle it and return the next item (null
    // to finish), or raise. The default re-raises it unchanged.
    virtual py::object thrown(py::handle exc);
};

// The generator over `step`, named `name` (its __name__ and __qualname__).
py::object makeGenerator(std::unique_ptr<Step> step, const char* name);

// Registers the step type and the driver in the module.
void registerGenerators(py::module_& m);

}  // namespace vantorix_open
