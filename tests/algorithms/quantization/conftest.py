"""fp_quant on a CPU: kernels under Triton's interpreter, each autotuner on its first configuration."""

import pytest

from tests import quant_support


@pytest.fixture(scope="session")
def fp_quant():
    quant_support.fp_quant_on_cpu()
    import fp_quant

    return fp_quant
