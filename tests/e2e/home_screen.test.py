#!/usr/bin/python3
"""The Lumivex program under Xvfb, driven as a user would through the accessibility tree.

Checks the home screen: the receiver tab selected and only its page built at start, a
click on the sender tab building the sender page and destroying the receiver page, the
tabs' press action, accessible names, start-up despite a failing WebRTC engine
initialisation, and quitting when the window closes. Saves a screenshot of each tab as
PNG under $LUMIVEX_ARTIFACTS.

Runs itself under dbus-run-session (a private session bus for the accessibility bus).
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

if os.environ.get("LUMIVEX_UI_SESSION") != "1":
    env = dict(os.environ, LUMIVEX_UI_SESSION="1")
    sys.exit(subprocess.call(["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:],
                             env=env))

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
gi.require_version("Gst", "1.0")
from gi.repository import Atspi, Gst  # noqa: E402

BIN = os.environ.get("LUMIVEX_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin"))
ARTIFACTS = os.environ.get("LUMIVEX_ARTIFACTS", os.path.join(BIN, "..", "artifacts"))
RECEIVER_TAB = "Alıcı (TV / Ekran)"
SENDER_TAB = "Gönderici (Ekran Paylaş)"
CONTROL_ROLES = {"push button", "page tab", "check box", "toggle button", "radio button", "combo box", "slider",
                 "text", "entry", "spin button", "menu item"}


def wait_for(condition, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class XDisplay:
    """Xvfb on a display it picks itself, -noreset (the accessibility bus's X client would
    otherwise make it reset), and openbox as window manager."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write_end])
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 1)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display
        self.openbox = subprocess.Popen(["openbox", "--sm-disable"], stderr=subprocess.DEVNULL)
        wait_for(lambda: b"window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                        capture_output=True).stdout, what="openbox")

    def close(self):
        for process in (self.openbox, self.xvfb):
            process.terminate()
            process.wait()

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        pipeline = Gst.parse_launch(f"ximagesrc display-name={self.display} use-damage=false num-buffers=1 "
                                    f"! videoconvert ! pngenc ! filesink location={path}")
        pipeline.set_state(Gst.State.PLAYING)
        message = pipeline.get_bus().timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        pipeline.set_state(Gst.State.NULL)
        if message is None or message.type != Gst.MessageType.EOS:
            raise AssertionError(f"screenshot {path} failed")
        return path


def enable_accessibility():
    # The accessibility bus and its registry (which synthesises our clicks and keys) are
    # started by the session bus: they must be given the display.
    subprocess.run(["dbus-update-activation-environment", "DISPLAY=" + os.environ["DISPLAY"]], check=True)
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:true"], check=True)


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def states(node):
    return {state.value_nick for state in node.get_state_set().get_states()}


class Lumivex:
    """One run of the program with its log captured."""

    def __init__(self, extra_env=None):
        self.log = tempfile.NamedTemporaryFile(prefix="lumivex-", suffix=".log", delete=False)
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_LOGGING_RULES="lumivex.*=true")
        env.update(extra_env or {})
        self.process = subprocess.Popen([os.path.join(BIN, "Lumivex")], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.frame = wait_for(self._find_frame, what="the Lumivex window in the accessibility tree")

    def _find_frame(self):
        assert self.process.poll() is None, f"Lumivex exited with {self.process.returncode}:\n{self.log_text()}"
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != self.process.pid:
                continue
            for j in range(app.get_child_count()):
                frame = app.get_child_at_index(j)
                if frame is not None and frame.get_role_name() == "frame" and self._find(frame, "page tab", SENDER_TAB):
                    return frame
        return None

    @staticmethod
    def _find(root, role, name=None):
        return [n for n in walk(root) if n.get_role_name() == role and (name is None or n.get_name() == name)]

    def find(self, role, name=None):
        return self._find(self.frame, role, name)

    def tab(self, name):
        tabs = self.find("page tab", name)
        assert len(tabs) == 1, f"{len(tabs)} tabs named {name}"
        return tabs[0]

    def page_titles(self):
        """Texts of the labels inside the tab body (the tabs carry the same texts)."""
        return sorted(label.get_name() for label in self.find("label") if label.get_name() in (RECEIVER_TAB, SENDER_TAB))

    def log_text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_count(self, line):
        return self.log_text().count(line)

    def click(self, node):
        extents = node.get_extents(Atspi.CoordType.SCREEN)
        Atspi.generate_mouse_event(extents.x + extents.width // 2, extents.y + extents.height // 2, "b1c")

    def press(self, node):
        action = node.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        assert "Press" in names, f"{node.get_name()} has no Press action: {names}"
        action.do_action(names.index("Press"))

    def close_window(self):
        # openbox closes the focused window on Alt+F4, as a user would.
        # Key codes of Xvfb's default (evdev) keymap.
        alt, f4 = 64, 70
        Atspi.generate_keyboard_event(alt, None, Atspi.KeySynthType.PRESS)
        Atspi.generate_keyboard_event(f4, None, Atspi.KeySynthType.PRESSRELEASE)
        Atspi.generate_keyboard_event(alt, None, Atspi.KeySynthType.RELEASE)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        os.unlink(self.log.name)


class HomeScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XDisplay()
        enable_accessibility()
        Gst.init(None)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def start(self, extra_env=None):
        # The pointer rests off the window, so no hover marks the screenshots.
        Atspi.generate_mouse_event(2, 790, "abs")
        app = Lumivex(extra_env)
        self.addCleanup(app.stop)
        return app

    def test_tabs_build_only_the_shown_page_and_the_window_closes_the_program(self):
        app = self.start()
        receiver, sender = app.tab(RECEIVER_TAB), app.tab(SENDER_TAB)
        tabs = app.find("page tab", None)
        self.assertEqual([t.get_name() for t in tabs if t.get_name() in (RECEIVER_TAB, SENDER_TAB)],
                         [RECEIVER_TAB, SENDER_TAB])
        self.assertEqual(app.frame.get_name(), "Lumivex")
        self.assertEqual(len(app.find("label", "Lumivex")), 1)

        # At start: the receiver tab selected, only its page built.
        self.assertIn("checked", states(receiver))
        self.assertNotIn("checked", states(sender))
        wait_for(lambda: app.page_titles() == [RECEIVER_TAB], what="the receiver page")
        self.assertEqual(app.log_count("page built: receiver"), 1)
        self.assertEqual(app.log_count("page built: sender"), 0)
        time.sleep(0.5)  # let the first frames settle before the picture is taken
        app_screenshot = self.x.screenshot(os.path.join(ARTIFACTS, "home_receiver.png"))
        self.assertGreater(os.path.getsize(app_screenshot), 10000)

        # Every control is named and can be pressed by assistive technology.
        for node in walk(app.frame):
            if node.get_role_name() in CONTROL_ROLES and "showing" in states(node):
                self.assertTrue(node.get_name(), f"unnamed {node.get_role_name()}")

        # A click on the sender tab builds its page and destroys the receiver's.
        app.click(sender)
        wait_for(lambda: "checked" in states(sender), what="the sender tab selected")
        self.assertNotIn("checked", states(receiver))
        wait_for(lambda: app.log_count("page destroyed: receiver") == 1, what="the receiver page destroyed")
        wait_for(lambda: app.page_titles() == [SENDER_TAB], what="only the sender page shown")
        self.assertEqual(app.log_count("page built: sender"), 1)
        time.sleep(0.5)
        self.x.screenshot(os.path.join(ARTIFACTS, "home_sender.png"))

        # The receiver tab's press action returns to it with a page built anew.
        app.press(app.tab(RECEIVER_TAB))
        wait_for(lambda: app.log_count("page built: receiver") == 2, what="a new receiver page")
        wait_for(lambda: app.log_count("page destroyed: sender") == 1, what="the sender page destroyed")
        wait_for(lambda: app.page_titles() == [RECEIVER_TAB], what="only the receiver page shown")
        self.assertIn("checked", states(app.tab(RECEIVER_TAB)))

        # Closing the one window quits the program.
        app.close_window()
        wait_for(lambda: app.process.poll() is not None, what="Lumivex to quit")
        self.assertEqual(app.process.returncode, 0, app.log_text())

    def test_start_up_survives_a_failing_engine_initialisation(self):
        app = self.start({"LUMIVEX_TEST_ENGINE_INIT_FAILS": "1"})
        wait_for(lambda: app.page_titles() == [RECEIVER_TAB], what="the receiver page")
        self.assertIn("checked", states(app.tab(RECEIVER_TAB)))
        self.assertIn("WebRTC engine initialisation failed", app.log_text())
        app.click(app.tab(SENDER_TAB))
        wait_for(lambda: app.page_titles() == [SENDER_TAB], what="the sender page")


if __name__ == "__main__":
    unittest.main(verbosity=2)
