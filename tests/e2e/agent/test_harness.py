"""The journey driver's own process handling: several checkouts run their journeys at once, each in
a Wine prefix of its own but with the same Windows paths (C:\\vrel-e2e\\<journey>\\...). A journey
counts and ends only the processes of its own prefix.

Stand-ins for Wine processes: sleeping Python processes whose command line holds the Windows path
and whose environment holds a WINEPREFIX, which is all the driver looks at.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Agent, JourneyError, budget, processes_running, stray_agents, wait_for  # noqa: E402

AGENT_WIN = "C:\\vrel-e2e\\link\\vrel\\vrel-agent.exe"


class ProcessesOfThisPrefix(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        self.ours = root / "ours" / "prefix"
        self.other = root / "other" / "prefix"
        for p in (self.ours, self.other):
            p.mkdir(parents=True)
        (root / "link").symlink_to(self.ours)
        self.root = root
        env = mock.patch.dict(os.environ, {"WINEPREFIX": str(self.ours)})
        env.start()
        self.addCleanup(env.stop)

    def start(self, argv0, prefix):
        """A sleeping process that looks like the Windows program argv0 of the given prefix (None:
        no WINEPREFIX at all, as for a process that is not Wine's)."""
        env = {k: v for k, v in os.environ.items() if k != "WINEPREFIX"}
        if prefix is not None:
            env["WINEPREFIX"] = prefix
        # A Windows process of Wine shows its Windows path as its program name.
        p = subprocess.Popen([argv0, "-c", "import time; time.sleep(60)"], executable=sys.executable, env=env,
                             stdin=subprocess.DEVNULL)

        def end():
            p.kill()
            p.wait()
        self.addCleanup(end)
        return p

    def table(self):
        """(name, WINEPREFIX, whether it is this prefix's process)."""
        return [
            ("this prefix", str(self.ours), True),
            ("this prefix with a trailing slash", str(self.ours) + "/", True),
            ("this prefix through a symbolic link", str(self.root / "link"), True),
            ("another checkout's prefix", str(self.other), False),
            ("a process without a prefix", None, False),
        ]

    def test_only_this_prefix_counts(self):
        started = {name: (self.start(AGENT_WIN, prefix), ours) for name, prefix, ours in self.table()}
        found = set(processes_running(AGENT_WIN))
        for name, (p, ours) in started.items():
            with self.subTest(name):
                self.assertEqual(p.pid in found, ours)

    def test_kill_ends_this_prefix_agents_only(self):
        started = {name: (self.start(AGENT_WIN, prefix), ours) for name, prefix, ours in self.table()}
        agent = Agent("link", "http://127.0.0.1:1", self.root / "work")
        agent.kill()
        for name, (p, ours) in started.items():
            with self.subTest(name):
                # SIGKILL'd processes are reaped here; the others are still asleep.
                try:
                    status = p.wait(timeout=5) if ours else p.poll()
                except subprocess.TimeoutExpired:
                    status = None
                self.assertEqual(status is not None, ours)

    def test_stray_agents_of_this_prefix_only(self):
        ours = self.start(AGENT_WIN, str(self.ours))
        self.start(AGENT_WIN, str(self.other))
        self.start("C:\\vrel-e2e\\link\\vrel\\vrel-agent.exe.log-viewer.exe", str(self.ours))
        self.assertEqual(stray_agents(), [ours.pid])


class Budget(unittest.TestCase):
    def test_a_wait_past_the_budget_ends_as_a_journey_failure(self):
        """The alarm ends a wait that would outlast the run's budget; the journey's own handler
        then reports it. The wait itself would go on far longer."""
        self.addCleanup(signal.signal, signal.SIGALRM, signal.getsignal(signal.SIGALRM))
        self.addCleanup(signal.alarm, 0)
        budget(1)
        with self.assertRaisesRegex(JourneyError, "budget of 1 s"):
            wait_for("something that never happens", lambda: False, 600, 0.05)


if __name__ == "__main__":
    unittest.main()
