"""The two Monte Carlo extension modules as Python sees them: docstrings and namespaces."""
import numpy as np
import pytest

TESTS_DOC = (
    "Caller-buffer shims for native Monte Carlo test statistics.\n"
    "\n"
    "These functions return only ``(statistic, status)``. Distribution metadata and\n"
    "p-values are replication-invariant and belong to the post-loop layer.\n"
)


def own_names(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def test_tests_module_doc_and_namespace(mc_tests):
    assert mc_tests.__doc__ == TESTS_DOC
    assert own_names(mc_tests)[:5] == ["np", "WALD_BW_MANUAL", "WALD_BW_WOOLDRIDGE",
                                       "WALD_BW_ANDREWS", "WALD_BW_AUTO"]
    assert mc_tests.np is np
    for name, value in [("WALD_BW_MANUAL", 0), ("WALD_BW_WOOLDRIDGE", 1),
                        ("WALD_BW_ANDREWS", 2), ("WALD_BW_AUTO", 3)]:
        v = getattr(mc_tests, name)
        assert type(v) is int and v == value
    assert mc_tests.__test__ == {}


def test_arena_module_imports_nothing(mc_arena):
    doc = mc_arena.__doc__.split("\n")
    assert doc[:2] == ["Native Monte Carlo arena-size boundary.", ""] and len(doc) == 4
    assert "np" not in vars(mc_arena)
    assert mc_arena.__test__ == {}


@pytest.mark.parametrize("key", ["mc_tests", "mc_arena"])
def test_module_names(key, request):
    module = request.getfixturevalue(key)
    assert module.__name__ == {"mc_tests": "Kelvane._ckernels.monte_carlo._tests",
                               "mc_arena": "Kelvane._ckernels.monte_carlo._arena"}[key]
