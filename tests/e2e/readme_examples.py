#!/usr/bin/python3
"""Runs every example of the README as a reader would, and compares what it prints.

An example is a ```console block: "$ command" lines (a command may carry a here-document up to its
end marker), each followed by the lines it prints. "..." in a printed line stands for any text.
All commands run in order in one bash session, as typed in the reader's last terminal, from a
folder laid out like a source tree after the README's two commands:

- build-run/ holds what scripts/run.sh builds, and nothing more: the test configures that build
  afresh (scripts/configure-run, as scripts/run.sh does, so a build that no longer configures
  fails here) and links each program it would make to the same program of the build under test.
  An example that needs anything else (the test host, a test program) fails.
- build/ is the build under test, the one scripts/test.sh makes. Only a section that names
  scripts/test.sh may use it.

Before the examples run, the test starts what "Five minutes with the host" starts in the other
terminals, from the lines marked there: the collector (<!-- readme-test: collector -->) and the
host (<!-- readme-test: host -->, started as scripts/run.sh starts it: in its state root, on the
socket under XDG_RUNTIME_DIR, with the line's variables). The collector's port is replaced by a
free one wherever the marked lines name it, so that parallel runs do not meet. After the examples,
the lines of the block marked <!-- readme-test: collector output --> must appear, in order, among
the lines the collector printed.

No example may delete files (rm): a failing example's files say why it failed. The run writes
nothing outside its own temporary folder: HOME, the XDG folders and TMPDIR lie in it, and a path
under /tmp that an example names (the clip it makes for the player) is taken under its TMPDIR.

Every bound below is a quiet Release build's, times the tests' factor for this build, given in
thousandths (PATIENCE_MILLI; CTest's timeout of this test takes the same factor), so on a slow
machine the example that was running fails by name before CTest ends the run.

  readme_examples.py README HOST BUILD_DIR SOURCE_DIR PATIENCE_MILLI
"""
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

COLLECTOR_WAIT_SECONDS = 60
START_WAIT_SECONDS = 30
SESSION_SECONDS = 180
STOP_SECONDS = 30


def sections(lines):
    """For each line index, the text of the section (heading to heading) that holds it."""
    bounds = [i for i, line in enumerate(lines) if line.startswith("#")] + [len(lines)]
    owner = [""] * len(lines)
    start = 0
    for end in bounds:
        text = "\n".join(lines[start:end])
        for i in range(start, end):
            owner[i] = text
        start = end
    return owner


def examples(lines):
    """[(line number, command text, [expected lines], section text)] in README order."""
    owner = sections(lines)
    out = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```console":
            i += 1
            continue
        i += 1
        current = None
        while i < len(lines) and lines[i].strip() != "```":
            line = lines[i]
            if line.startswith("$ "):
                command = [line[2:]]
                start = i + 1
                heredoc = re.search(r"<<-?\s*'?\"?(\w+)'?\"?", line)
                if heredoc:
                    end = heredoc.group(1)
                    i += 1
                    while i < len(lines) and lines[i] != end:
                        command.append(lines[i])
                        i += 1
                    command.append(end)
                current = (start, "\n".join(command), [], owner[start - 1])
                out.append(current)
            elif current is not None:
                current[2].append(line)
            i += 1
        i += 1
    return out


def marked_line(lines, marker):
    """The first indented code line after the HTML comment `marker`, or None."""
    for i, line in enumerate(lines):
        if line.strip() == "<!-- readme-test: %s -->" % marker:
            for following in lines[i + 1:]:
                if following.strip() and following.startswith("    "):
                    return following.strip()
    return None


def marked_block(lines, marker):
    """The lines of the fenced block after the HTML comment `marker`, or None."""
    for i, line in enumerate(lines):
        if line.strip() == "<!-- readme-test: %s -->" % marker:
            j = i + 1
            while j < len(lines) and not lines[j].strip().startswith("```"):
                j += 1
            block = []
            j += 1
            while j < len(lines) and lines[j].strip() != "```":
                block.append(lines[j])
                j += 1
            return block
    return None


def matches(expected, actual):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual) is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_build_programs(source, folder):
    """The programs scripts/run.sh's build makes, as paths inside the build folder."""
    configure = subprocess.run([os.path.join(source, "scripts", "configure-run"), folder],
                               capture_output=True, text=True)
    if configure.returncode != 0:
        raise RuntimeError("scripts/run.sh's build does not configure:\n" + configure.stdout +
                           configure.stderr)
    targets = subprocess.run(["ninja", "-C", folder, "-t", "targets", "all"], capture_output=True,
                             text=True, check=True).stdout
    return sorted(path for path, rule in (line.split(": ", 1) for line in targets.splitlines()
                                          if ": " in line)
                  if rule.startswith(("CXX_EXECUTABLE_LINKER", "C_EXECUTABLE_LINKER")))


def lay_out(work, source, build, programs):
    """The reader's source folder: the sources, build/ and a build-run/ of `programs` only."""
    for name in os.listdir(source):
        if not name.startswith("build") and not name.startswith("."):
            os.symlink(os.path.join(source, name), os.path.join(work, name))
    os.symlink(build, os.path.join(work, "build"))
    missing = []
    for program in programs:
        built = os.path.join(build, program)
        if not os.path.exists(built):
            missing.append(program)
            continue
        link = os.path.join(work, "build-run", program)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(built, link)
    return missing


def start_logged(command, log_path, **kwargs):
    log = open(log_path, "w")
    try:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, **kwargs)
    finally:
        log.close()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def stop(process, seconds):
    if process is None or process.poll() is not None:
        return process.returncode if process else None
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return None


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def subsequence_mismatch(expected, actual):
    """None when every expected line matches a later printed line, in order; else the first
    expected line that found none."""
    at = 0
    for line in expected:
        while at < len(actual) and not matches(line, actual[at]):
            at += 1
        if at == len(actual):
            return line
        at += 1
    return None


def main():
    readme_path, host, build, source = (os.path.abspath(a) for a in sys.argv[1:5])
    patience = int(sys.argv[5]) / 1000
    with open(readme_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = examples(lines)
    if not found:
        print("no examples in " + readme_path)
        return 1
    collector_line = marked_line(lines, "collector")
    host_line = marked_line(lines, "host")
    collector_expected = marked_block(lines, "collector output")
    if not collector_line or not host_line or collector_expected is None:
        print("the README lacks the marked collector, host or collector output of its tour")
        return 1

    failures = []
    # The README's rules, before anything runs.
    for line, command, _, section in found:
        title = "README line %d: %s" % (line, command.splitlines()[0])
        if re.search(r"(^|[\s\"'=(])build/", command) and "scripts/test.sh" not in section:
            failures.append("%s\n  uses build/ in a section that does not name scripts/test.sh, "
                            "whose build it is" % title)
        if re.search(r"(^|[;&|(]\s*|\s)rm\s", command):
            failures.append("%s\n  deletes files: a failing example's files say why it failed" %
                            title)
    if failures:
        print("\n\n".join(failures))
        return 1

    with tempfile.TemporaryDirectory(prefix="lumora-readme-") as root:
        try:
            programs = run_build_programs(source, os.path.join(root, "run-build"))
        except RuntimeError as e:
            print(e)
            return 1
        env = dict(os.environ)
        for name in ("LUMORA_ENGINE_SOCKET", "LUMORA_HOME", "LUMORA_BUNDLE",
                     "LUMORA_MEASUREMENT_URL", "LUMORA_INSTALLATIONS_URL"):
            env.pop(name, None)
        for name in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                     "XDG_STATE_HOME"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name])
        env["HOME"] = os.path.join(root, "home")
        os.makedirs(env["HOME"])
        # mktemp in the examples makes its folders here.
        env["TMPDIR"] = os.path.join(root, "tmp")
        os.makedirs(env["TMPDIR"])
        work = os.path.join(root, "work")
        os.makedirs(work)
        missing = lay_out(work, source, build, programs)
        if missing:
            print("programs of scripts/run.sh's build missing from the build under test: %s" %
                  missing)
            return 1
        before = sorted(os.listdir(work))

        # The tour's collector, in its own terminal.
        port = str(free_port())
        collector_words = shlex.split(collector_line.replace("8790", port))
        collector_log = os.path.join(root, "collector.log")
        collector = start_logged(collector_words, collector_log, cwd=work, env=env)
        # The tour's host, as scripts/run.sh starts it: relative paths are taken against the
        # folder the reader runs it from (the tour's terminals are in the source folder, work).
        words = shlex.split(host_line.replace("8790", port))
        at = words.index("scripts/run.sh")
        host_env = dict(env)
        for word in words[:at]:
            name, value = word.split("=", 1)
            if name in ("LUMORA_BUNDLE", "LUMORA_HOME"):
                value = os.path.realpath(os.path.join(work, value))
            host_env[name] = value
        state = os.path.join(env["XDG_DATA_HOME"], "lumora")
        # 0700, as scripts/run.sh and the host make it.
        os.makedirs(state, mode=0o700)
        engine_socket = os.path.join(env["XDG_RUNTIME_DIR"], "lumora-engine.sock")
        log_path = os.path.join(root, "host.log")
        process = None
        code = None
        try:
            if not wait_for(lambda: "listening on" in read(collector_log) or
                            collector.poll() is not None, START_WAIT_SECONDS * patience) or \
                    collector.poll() is not None:
                print("the collector did not start:\n" + read(collector_log))
                return 1
            process = start_logged([host, "--engine-socket", engine_socket] + words[at + 1:],
                                   log_path, cwd=state, env=host_env)
            if not wait_for(lambda: "listening on" in read(log_path) or
                            process.poll() is not None, START_WAIT_SECONDS * patience) or \
                    process.poll() is not None:
                print("the host did not start:\n" + read(log_path))
                return 1

            script = ["cd " + work]
            for n, (line, command, _, _) in enumerate(found):
                script.append("echo '@@begin %d'" % n)
                script.append(command.replace("/tmp/", env["TMPDIR"] + "/"))
                script.append("echo \"@@end %d $?\"" % n)
            # The session leads its own process group, so a session past its bound ends with
            # whatever its examples started.
            session = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                       text=True, start_new_session=True)
            session_bound = SESSION_SECONDS * patience
            try:
                session_out, session_err = session.communicate("\n".join(script) + "\n",
                                                               timeout=session_bound)
                finished = True
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(session.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                session_out, session_err = session.communicate()
                finished = False
            output = {}
            status = {}
            current = None
            for text in session_out.splitlines():
                begin = re.fullmatch(r"@@begin (\d+)", text)
                end = re.fullmatch(r"@@end (\d+) (\d+)", text)
                if begin:
                    current = int(begin.group(1))
                    output[current] = []
                elif end:
                    status[int(end.group(1))] = int(end.group(2))
                    current = None
                elif current is not None:
                    output[current].append(text)
            for n, (line, command, expected, _) in enumerate(found):
                actual = output.get(n)
                title = "README line %d: %s" % (line, command.splitlines()[0])
                if not finished and n not in status:
                    failures.append("%s\n  %s when the examples' %.0f s were up; the examples "
                                    "after it did not run" % (
                                        title, "had not begun" if actual is None else
                                        "had not finished", session_bound))
                    break
                if actual is None or status.get(n) != 0:
                    failures.append("%s\n  exit status %s" % (title, status.get(n)))
                    continue
                if len(actual) != len(expected) or not all(
                        matches(e, a) for e, a in zip(expected, actual)):
                    failures.append("%s\n  expected:\n    %s\n  printed:\n    %s" % (
                        title, "\n    ".join(expected), "\n    ".join(actual)))
            if failures and session_err:
                failures.append("standard error of the session:\n" + session_err)
            # A relative path the examples use lands in the state root, not where they ran.
            if sorted(os.listdir(work)) != before:
                failures.append("the examples left files where they ran: %s" %
                                sorted(set(os.listdir(work)) - set(before)))

            # What the tour says the collector shows (the upload comes about 15 s after the
            # newest stored event).
            expected = [line.replace("8790", port) for line in collector_expected]
            shown = lambda: subsequence_mismatch(expected, read(collector_log).splitlines())
            wait_for(lambda: shown() is None, COLLECTOR_WAIT_SECONDS * patience)
            unmatched = shown()
            if unmatched is not None:
                failures.append("the collector did not print what the tour shows; first line not "
                                "found in order:\n    %s\ncollector output:\n%s" %
                                (unmatched, read(collector_log)))
        finally:
            code = stop(process, STOP_SECONDS * patience)
            collector_code = stop(collector, STOP_SECONDS * patience)
        log_text = read(log_path) if os.path.exists(log_path) else ""
        if code != 0:
            failures.append("the host ended with %s" % code)
        if collector_code != 0:
            failures.append("the collector ended with %s" % collector_code)
        if "Sanitizer" in log_text or "Sanitizer" in read(collector_log):
            failures.append("a sanitizer report in the host's or the collector's output")
        if failures:
            print("\n\n".join(failures))
            print("\nhost log:\n" + log_text)
            return 1
        print("%d README examples ran as written, with %d programs of scripts/run.sh's build" %
              (len(found), len(programs)))
        return 0


if __name__ == "__main__":
    sys.exit(main())
