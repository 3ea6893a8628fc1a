"""Real two-process ring runs, one of each kind per test session, shared by the ring tests."""

import pytest

from tests.algorithms.distributing.ring_worker import MISMATCH_SCENARIOS, SCENARIOS, launch


def _run(tmp_path_factory, scenarios):
    reports = launch(2, scenarios, timeout=150.0, folder=tmp_path_factory.mktemp("ring"))
    for rank, report in enumerate(reports):
        for name, result in report.items():
            assert "exception" not in result, f"rank {rank}, scenario {name}:\n{result['exception']}"
    return reports


@pytest.fixture(scope="session")
def ring2(tmp_path_factory):
    """Every scenario of the ring worker whose processes make the same calls, on two gloo processes:
    `ring2[rank][scenario]` is what it reported."""
    return _run(tmp_path_factory, [name for name in SCENARIOS if name not in MISMATCH_SCENARIOS])


@pytest.fixture(scope="session")
def ring2_mismatch(tmp_path_factory):
    """The scenarios whose processes call differently, in a run of their own."""
    return _run(tmp_path_factory, MISMATCH_SCENARIOS)
