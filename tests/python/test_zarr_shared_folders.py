"""denoise_zarr writing into a folder that another user owns and may write in (mode 0777 without the sticky bit,
as group folders on shared scratch often are). The user blocknlm-runner runs denoise_zarr; blocknlm-other owns the
folder and, once the run's private folder appears there, renames it away and puts a link to a folder of runner's
(or a folder of its own, or nothing) in its place. The run must fail, write nothing through the link, leave
nothing at the target and nothing of runner's in the folder; without an attacker it succeeds, bit for bit. Each
swap comes at a set point of the run, the two scripts waiting for each other's signal files: between the mkdir of
the private folder and its open, once it is made, or once a chunk is written. A private folder swapped once its
array is staged, by this process itself, is neither written nor committed, and is removed where it was moved to,
even when it is moved again, or a late task writes into it, while it is removed."""

import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest
import zarr

import blocknlm
from conftest import assert_bitwise

RUNNER, OTHER = "blocknlm-runner", "blocknlm-other"

# The run, as runner: denoise_zarr of source into target on threads or a LocalCluster, held back where the attack
# (hold: the signal the attacker waits for) must come, until the attacker has struck. "created": the mkdir of the
# private folder says so and returns only then; "made": the private folder once made says so, and the tasks read no
# chunk of the source; "chunk-written": once a chunk of the target is written, says so and reads no further chunk.
# An attacked run removes its private folder only once the attacker has struck, all of its steps taken. Prints
# [what the call did, its message].
RUNNER_SCRIPT = r"""
import glob, json, os, sys, time
import numpy as np, zarr
import blocknlm.dask
from blocknlm._zarr import PrivateFolder

source, target, signals, scheduler, mask, hold = sys.argv[1:7]
group = os.path.dirname(target)


def signal(name):
    open(os.path.join(signals, name), "w").close()


def until_swapped():
    while not os.path.exists(os.path.join(signals, "swapped")):
        time.sleep(0.005)


class HeldStore(zarr.storage.DirectoryStore):
    def __getitem__(self, key):
        while key[0].isdigit() and not os.path.exists(os.path.join(signals, "swapped")):
            if hold == "made" and os.path.exists(os.path.join(signals, "made")):
                time.sleep(0.005)
            elif hold == "chunk-written" and glob.glob(os.path.join(group, ".blocknlm-*", "target", "[0-9]*")):
                signal("chunk-written")
                time.sleep(0.005)
            else:
                break
        return super().__getitem__(key)


def hold_the_run():
    make, remove, mkdir = PrivateFolder.make.__func__, PrivateFolder.remove, os.mkdir

    def made(cls, target):
        folder = make(cls, target)
        signal("made")
        return folder

    def removed(folder):
        until_swapped()
        remove(folder)

    def created(name, *arguments, **options):
        mkdir(name, *arguments, **options)
        if os.fspath(name).startswith(".blocknlm-"):
            signal("created")
            until_swapped()

    PrivateFolder.make, PrivateFolder.remove = classmethod(made), removed
    if hold == "created":
        os.mkdir = created


if __name__ == "__main__":
    if hold != "none":
        hold_the_run()
    client = None
    if scheduler == "cluster":
        from distributed import Client, LocalCluster
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
    try:
        blocknlm.dask.denoise_zarr(zarr.open_array(HeldStore(source), mode="r"), target, strength=20.0,
                                   search_radius=2, mask=np.load(mask) if mask else None, client=client)
        outcome = ["returned", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome), flush=True)
    os._exit(0)  # the cluster is left to end with the process
"""

# The attacker, as other: once the runner's signal when is given, each private folder in group is swapped, by what,
# for a link to bait or a folder of its own (exchanged with it in one step, renameat2's RENAME_EXCHANGE, so that its
# name never names nothing; or, where the file system cannot, renamed away and then replaced), or only renamed away;
# the folder taken ends as stolen-NAME, and then signals/swapped says so. Stops once signals/stop exists, printing
# how it struck: "exchanged" or "renamed".
ATTACKER_SCRIPT = r"""
import ctypes, json, os, sys, time

group, bait, signals, what, when = sys.argv[1:6]
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
struck, how = set(), []
while not os.path.exists(os.path.join(signals, "stop")):
    if not os.path.exists(os.path.join(signals, when)):
        time.sleep(0.001)
        continue
    for name in os.listdir(group):
        place, stolen, made = (os.path.join(group, prefix + name) for prefix in ("", "stolen-", "made-"))
        if not name.startswith(".blocknlm-") or name in struck or os.path.islink(place):
            continue
        struck.add(name)
        if what == "link":
            os.symlink(bait, made)
        elif what == "folder":
            os.mkdir(made)
            os.chmod(made, 0o777)
        if what != "nothing" and renameat2(-100, place.encode(), -100, made.encode(), 2) == 0:
            os.rename(made, stolen)
            how.append("exchanged")
        else:
            try:
                os.rename(place, stolen)
            except FileNotFoundError:
                continue
            if what != "nothing":
                os.rename(made, place)
            how.append("renamed")
        open(os.path.join(signals, "swapped"), "w").close()
    time.sleep(0.001)
print(json.dumps(how), flush=True)
"""


def ensure_user(name):
    """The user's (uid, gid), made with useradd if missing; tried again while tests running side by side hold the
    lock on the user database."""
    for _ in range(100):
        try:
            user = pwd.getpwnam(name)
            return user.pw_uid, user.pw_gid
        except KeyError:
            pass
        try:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            name], capture_output=True)
        except FileNotFoundError:
            pytest.skip("useradd is missing: the tests of shared folders run as two users it makes")
        time.sleep(0.05)
    pytest.fail("could not make the user %s with useradd" % name)


def as_user(user, script, *arguments, home, **options):
    """Starts python3 -c script as user (uid, gid), with this build's blocknlm, in a process group of its own (with
    a cluster's workers), which stop() ends."""
    path = os.pathsep.join(os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                           if entry)
    environment = dict(os.environ, PYTHONPATH=path, PYTHONDONTWRITEBYTECODE="1", HOME=home, TMPDIR=home)
    return subprocess.Popen([sys.executable, "-c", script] + [str(argument) for argument in arguments],
                            user=user[0], group=user[1], extra_groups=[], cwd=home, env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **options)


def stop(process):
    """Ends the process group of a script that has not ended (a run that hangs), so that the test fails alone."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def tree(folder):
    """Every entry below folder, not through links: a file's bytes, a link's target, a folder as None."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            full = os.path.join(root, name)
            if os.path.islink(full):
                found[os.path.relpath(full, folder)] = "-> " + os.readlink(full)
            elif os.path.isdir(full):
                found[os.path.relpath(full, folder)] = None
            else:
                with open(full, "rb") as file:
                    found[os.path.relpath(full, folder)] = file.read()
    return found


@pytest.fixture
def shared():
    """A place for the two users: group, the folder other owns with mode 0777; bait, a folder of runner's with
    files of its own, where no run may write; the source, readable by all; runner's home; signals, for the two
    scripts. Skips unless root, and when runner cannot import this build's blocknlm."""
    if os.geteuid() != 0:
        pytest.skip("the tests of shared folders need root, to make two users and run as them")
    runner, other = ensure_user(RUNNER), ensure_user(OTHER)
    base = tempfile.mkdtemp(prefix="blocknlm-shared-", dir="/tmp")  # reachable by all, whatever TMPDIR is
    try:
        os.chmod(base, 0o755)
        places = {name: os.path.join(base, name) for name in ("group", "bait", "home", "signals")}
        for name, (owner, mode) in {"group": (other, 0o777), "bait": (runner, 0o700), "home": (runner, 0o700),
                                    "signals": (runner, 0o777)}.items():
            os.mkdir(places[name])
            os.chown(places[name], *owner)
            os.chmod(places[name], mode)
        # Names that a run would write, as files of runner's own.
        for name, text in (("live", b"runner's own"), ("notes.txt", b"do not touch")):
            with open(os.path.join(places["bait"], name), "wb") as file:
                file.write(text)
            os.chown(os.path.join(places["bait"], name), *runner)
        volume = np.round(np.abs(60 + 8 * np.random.default_rng(7).standard_normal((36, 32, 30))), 2)
        source = zarr.open_array(os.path.join(base, "in.zarr"), mode="w", shape=volume.shape, chunks=(12, 16, 10),
                                 dtype=volume.dtype)
        source[...] = volume
        mask = volume > 58
        np.save(os.path.join(base, "mask.npy"), mask)
        probe = as_user(runner, "import blocknlm.dask, zarr", home=places["home"])
        try:
            _, errors = probe.communicate(timeout=120)
        finally:
            stop(probe)
        if probe.returncode != 0:
            pytest.skip("%s cannot import this build's blocknlm (the checkout and the build's python folder must be "
                        "readable by other users): %s" % (RUNNER, (errors.strip().splitlines() or ["no message"])[-1]))
        yield dict(places, base=base, runner=runner, other=other, volume=volume, mask=mask,
                   source=os.path.join(base, "in.zarr"), target=os.path.join(places["group"], "out.zarr"))
    finally:
        shutil.rmtree(base, ignore_errors=True)


def run_as_runner(shared, scheduler, mask, attack=None):
    """The run as runner, with other's attack (what, when) meanwhile: (what the call did, its message, how the
    attacker struck each time)."""
    attacker = None
    if attack is not None:
        attacker = as_user(shared["other"], ATTACKER_SCRIPT, shared["group"], shared["bait"], shared["signals"],
                           *attack, home=shared["signals"])
    struck, runner = [], None
    try:
        runner = as_user(shared["runner"], RUNNER_SCRIPT, shared["source"], shared["target"], shared["signals"],
                         scheduler, os.path.join(shared["base"], "mask.npy") if mask else "",
                         attack[1] if attack is not None else "none", home=shared["home"])
        output, errors = runner.communicate(timeout=240)
    finally:
        if runner is not None:
            stop(runner)
        open(os.path.join(shared["signals"], "stop"), "w").close()
        if attacker is not None:
            try:
                attacker_output, attacker_errors = attacker.communicate(timeout=60)
            finally:
                stop(attacker)
            assert attacker.returncode == 0, attacker_errors
            struck = json.loads(attacker_output.strip().splitlines()[-1])
    assert runner.returncode == 0, errors
    return json.loads(output.strip().splitlines()[-1]) + [struck]


def entries_of(folder):
    """(name, owner's uid, a link?) of each entry of folder."""
    return sorted((name, os.lstat(os.path.join(folder, name)).st_uid, os.path.islink(os.path.join(folder, name)))
                  for name in os.listdir(folder))


# (case, scheduler, a mask, the attack: (what is put in place, when: "created" between the mkdir of the private
# folder and its open, "made" once it is made and before any chunk is read, "chunk-written" once a chunk is written),
# what the call's message says became of the private folder).
ATTACKS = [
    ("a link as it is made", "threads", False, ("link", "created"), "replaced"),
    ("a folder of other's as it is made", "threads", False, ("folder", "created"), "replaced"),
    ("moved away as it is made", "threads", False, ("nothing", "created"), "moved away"),
    ("a link as it appears", "threads", False, ("link", "made"), "replaced"),
    ("a link midway", "threads", True, ("link", "chunk-written"), "replaced"),
    ("a folder of other's", "threads", False, ("folder", "made"), "replaced"),
    ("moved away", "threads", False, ("nothing", "made"), "moved away"),
    ("a link on a cluster", "cluster", True, ("link", "made"), "replaced"),
    ("a link midway on a cluster", "cluster", False, ("link", "chunk-written"), "replaced"),
]


@pytest.mark.parametrize("case, scheduler, mask, attack, became", ATTACKS, ids=[row[0] for row in ATTACKS])
def test_a_private_folder_swapped_by_another_user_fails_the_run_and_writes_nothing_through(
        shared, case, scheduler, mask, attack, became):
    bait = tree(shared["bait"])
    outcome, message, struck = run_as_runner(shared, scheduler, mask, attack)
    assert len(struck) == 1, "the attacker struck %d times" % len(struck)
    if struck == ["renamed"]:
        became = "(%s|moved away)" % became  # the name named nothing for a moment
    assert outcome == "PrivateFolderReplaced", message
    assert re.fullmatch(r"cannot write '%s': its private folder '\.blocknlm-\w+' in '%s' was %s during the run "
                        r"\(another user may write in that folder\); nothing was kept" %
                        (re.escape(shared["target"]), re.escape(shared["group"]), became), message), message
    assert not os.path.lexists(shared["target"])
    assert tree(shared["bait"]) == bait, "written through the link"
    # Nothing of runner's is left in the folder (its private folder, moved to stolen-*, is removed there too):
    # only what other put there, its link or its folder, empty.
    other_uid = shared["other"][0]
    left = entries_of(shared["group"])
    assert all(uid == other_uid for _, uid, _ in left), left
    for name, _, link in left:
        assert link or tree(os.path.join(shared["group"], name)) == {}, "written into a folder of other's"


# (case, scheduler, a mask): runs in other's folder that nobody disturbs.
UNDISTURBED = [
    ("threads with a mask", "threads", True),
    ("a cluster", "cluster", False),
]


@pytest.mark.parametrize("case, scheduler, mask", UNDISTURBED, ids=[row[0] for row in UNDISTURBED])
def test_a_run_in_another_users_folder_equals_the_whole_run(shared, case, scheduler, mask):
    outcome, message, _ = run_as_runner(shared, scheduler, mask)
    assert outcome == "returned", message
    target = zarr.open_array(shared["target"], mode="r")
    expected = blocknlm.denoise(shared["volume"], strength=20.0, search_radius=2,
                                mask=shared["mask"] if mask else None)
    assert target.dtype == expected.dtype
    assert_bitwise(target[...], expected)
    assert entries_of(shared["group"]) == [("out.zarr", shared["runner"][0], False)]
    status = os.stat(shared["target"])
    assert stat.S_IMODE(status.st_mode) & 0o700 == 0o700 and status.st_uid == shared["runner"][0]


# (case, what is put in the private folder's place once its array is staged, what the refusal says became of it).
SWAPS_BEFORE_THE_COMMIT = [
    ("a link", "link", "replaced"),
    ("a folder", "folder", "replaced"),
    ("nothing", None, "moved away"),
]


@pytest.mark.parametrize("case, put, became", SWAPS_BEFORE_THE_COMMIT, ids=[row[0] for row in SWAPS_BEFORE_THE_COMMIT])
def test_a_private_folder_swapped_before_the_commit_is_not_committed_and_is_removed_where_it_went(
        tmp_path, case, put, became):
    from blocknlm import _zarr

    group, bait = tmp_path / "group", tmp_path / "bait"
    group.mkdir()
    bait.mkdir()
    target = str(group / "out.zarr")
    folder = _zarr.PrivateFolder.make(target)
    staged = zarr.open_array(folder.store(_zarr.STAGED), mode="w-", shape=(4, 4), chunks=(2, 2), dtype="f8")
    staged[...] = 1.0
    os.rename(group / folder.name, group / ("stolen-" + folder.name))
    if put == "link":
        os.symlink(bait, group / folder.name)
    elif put == "folder":
        (group / folder.name).mkdir()
    refusal = r"^cannot write '%s': its private folder '%s' in '%s' was %s during the run" % (
        re.escape(target), re.escape(folder.name), re.escape(str(group)), became)
    with pytest.raises(_zarr.PrivateFolderReplaced, match=refusal):
        staged[0, 0] = 2.0
    with pytest.raises(_zarr.PrivateFolderReplaced, match=refusal):
        folder.commit()
    folder.remove()
    assert sorted(os.listdir(group)) == ([folder.name] if put else [])
    assert os.listdir(bait) == [] and (put != "folder" or os.listdir(group / folder.name) == [])


def test_a_staged_array_without_its_metadata_is_not_committed(tmp_path):
    from blocknlm import _zarr

    target = str(tmp_path / "out.zarr")
    folder = _zarr.PrivateFolder.make(target)
    folder.store(_zarr.STAGED)["0.0"] = b"a chunk"
    with pytest.raises(FileNotFoundError, match=r"^cannot write '%s': the array staged in its private folder "
                                                r"'\.blocknlm-\w+' in '%s' has no \.zarray; nothing was kept$" %
                                                (re.escape(target), re.escape(str(tmp_path)))):
        folder.commit()
    folder.remove()
    assert os.listdir(tmp_path) == []


class _Listing:
    """What os.scandir gives, as a list already read."""

    def __init__(self, entries):
        self.entries = entries

    def __enter__(self):
        return self.entries

    def __exit__(self, *_):
        return False

    def __iter__(self):
        return iter(self.entries)


def renamed_again_once_listed(monkeypatch, group, name):
    """The attacker's two steps: the private folder is exchanged for a link (made-NAME), then renamed to stolen-NAME
    just after the target's folder is first listed, so that the listing names it where it no longer is. What is
    left of the attacker's: the link."""
    os.rename(group / name, group / ("made-" + name))
    os.symlink(group / "elsewhere", group / name)
    scandir = os.scandir

    def listed_then_renamed(place):
        with scandir(place) as entries:
            entries = list(entries)
        if any(entry.name == "made-" + name for entry in entries):
            os.rename(group / ("made-" + name), group / ("stolen-" + name))
        return _Listing(entries)

    monkeypatch.setattr(os, "scandir", listed_then_renamed)
    return [name]


def written_into_by_late_tasks(monkeypatch, group, name):
    """Late tasks of a cluster, each with the private folder open from before the run ended: one writes its file into
    it just before each of the first 5 attempts to remove it. Nothing is left of theirs."""
    rmdir, late = os.rmdir, iter(range(5))

    def written_then_removed(path, *, dir_fd=None):
        if os.fspath(path).startswith(name) and next(late, None) is not None:
            os.close(os.open(os.path.join(path, "writing-late"), os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=dir_fd))
        rmdir(path, dir_fd=dir_fd)

    monkeypatch.setattr(os, "rmdir", written_then_removed)
    return []


# (case, what happens to the private folder while it is removed: sets it going, returns what is left in the folder).
WHILE_REMOVED = [
    ("renamed again once listed", renamed_again_once_listed),
    ("written into by late tasks", written_into_by_late_tasks),
]


@pytest.mark.parametrize("case, meanwhile", WHILE_REMOVED, ids=[row[0] for row in WHILE_REMOVED])
def test_a_private_folder_is_removed_whatever_happens_to_it_while_it_is_removed(tmp_path, monkeypatch, case,
                                                                                 meanwhile):
    from blocknlm import _zarr

    group = tmp_path / "group"
    group.mkdir()
    folder = _zarr.PrivateFolder.make(str(group / "out.zarr"))
    staged = zarr.open_array(folder.store(_zarr.STAGED), mode="w-", shape=(4, 4), chunks=(2, 2), dtype="f8")
    staged[...] = 1.0
    left = meanwhile(monkeypatch, group, folder.name)
    folder.remove()
    monkeypatch.undo()
    assert sorted(os.listdir(group)) == left
