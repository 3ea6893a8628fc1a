"""Hostile callers of every public class and function of every extension module (see tests/hostile/runner.py).

One subprocess runs every case (each target in a forked child, so a crash is reported for its case and the run goes
on); the tests read its report. A class that the run cannot build fails here until it gets a factory in
tests/hostile/factories.py. Faults that the shared core is to mend are listed in `CORE_FAULTS`: each is expected to
occur (strict xfail), so the test flips when the core change lands and the entry is to be removed.
"""

from __future__ import annotations

import dataclasses
import fnmatch
import json
import subprocess
import sys

import pytest

from tests.conftest import ROOT
from tests.hostile import probe, runner

TARGETS = [target.name for target in runner.discover()]


@dataclasses.dataclass(frozen=True)
class Known:
    id: str
    reason: str
    target: str  # fnmatch patterns
    member: str
    case: str = "*"
    finding: str = "*"

    def matches(self, target: str, finding: dict) -> bool:
        return (
            fnmatch.fnmatchcase(target, self.target)
            and fnmatch.fnmatchcase(finding["member"], self.member)
            and fnmatch.fnmatchcase(finding["case"], self.case)
            and fnmatch.fnmatchcase(finding["finding"], self.finding)
        )


# Faults found here that the shared core is to mend, e.g.
#     Known("id", "what is wrong and where", "<target pattern>", "<member pattern>", case="...", finding="crash*")
# Each is expected to occur until the core change lands; then its test passes unexpectedly and the entry goes.
CORE_FAULTS: list[Known] = []


@pytest.fixture(scope="module")
def report():
    out = subprocess.run(
        [sys.executable, "-m", "tests.hostile.runner", "--probe"], capture_output=True, text=True, cwd=ROOT, timeout=900
    )
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _describe(findings: list[dict]) -> str:
    return "\n".join(f"  {f['member']} | {f['case']} | {f['finding']}" for f in findings)


@pytest.mark.parametrize("target", TARGETS)
def test_hostile_callers(report, target):
    entry = report[target]
    assert entry["error"] is None, entry["error"]
    assert entry["cases"] > 0 or entry.get("note"), "no case ran"
    unexpected = [f for f in entry["findings"] if not any(k.matches(target, f) for k in CORE_FAULTS)]
    assert not unexpected, f"{target}: {len(unexpected)} hostile calls went wrong:\n{_describe(unexpected)}"


@pytest.mark.parametrize(
    "known", [pytest.param(k, marks=pytest.mark.xfail(strict=True, reason=k.reason), id=k.id) for k in CORE_FAULTS]
)
def test_core_fault_is_mended(report, known):
    found = [(target, f) for target, entry in report.items() for f in entry["findings"] if known.matches(target, f)]
    assert not found, f"{known.reason}:\n" + "\n".join(
        f"  {target} | {f['member']} | {f['case']} | {f['finding']}" for target, f in found
    )


# --------------------------------------------------------------------------------------------------------------
# The harness itself: what it must catch, on classes written to fail (tests/hostile/probe.py).


def test_harness_reports_state_changes_systemerror_empty_messages_and_huge_indexes():
    harness = runner.Harness(runner.Target(f"{probe.__name__}.Fragile", probe.Fragile))
    found = {}
    for case in harness.cases():
        for finding in case.run():
            found.setdefault(case.member, []).append((case.label, finding))
    assert ("scale=raising __float__", "failed call changed level") in found["method half_set"]
    assert ("value=None", "ValueError with an empty message") in found["method quiet"]
    assert any(finding.startswith("SystemError") for _, finding in found["method system"])
    assert ("idx=2**64", "OverflowError where 4611686018427387904 gives IndexError") in found["method __getitem__"]


def test_harness_asks_for_a_factory_when_a_class_cannot_be_built():
    harness = runner.Harness(runner.Target(f"{probe.__name__}.NeedsArguments", probe.NeedsArguments))
    with pytest.raises(runner.NeedsFactory, match="add a factory for .*NeedsArguments.* tests/hostile/factories.py"):
        next(harness.cases())


def test_a_crash_is_reported_for_its_case_and_the_run_goes_on(report):
    entry = report[f"{probe.__name__}.Crashy"]
    assert entry["error"] is None
    assert entry["findings"] == [
        {"member": "method crash", "case": "value=0", "finding": "crash: killed by SIGSEGV"},
        {"member": "method later", "case": "value='text'", "finding": "crash: killed by SIGSEGV"},
    ]
