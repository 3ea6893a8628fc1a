"""One real two-process ring run per test session, shared by the ring tests."""

import pytest

from tests.algorithms.distributing.ring_worker import SCENARIOS, launch


@pytest.fixture(scope="session")
def ring2():
    """Every scenario of the ring worker on two gloo processes: `ring2[rank][scenario]` is what it reported."""
    reports = launch(2, list(SCENARIOS), timeout=150.0)
    for rank, report in enumerate(reports):
        for name, result in report.items():
            assert "exception" not in result, f"rank {rank}, scenario {name}:\n{result['exception']}"
    return reports
