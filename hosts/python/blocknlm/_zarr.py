"""The files of denoise_zarr's target: a private folder beside it that the run writes into, blocks written while
their run is live, and the rename that commits the target without replacing one that appeared meanwhile. Part of
blocknlm.dask.

The target's folder may be one that other users write in (a group folder on shared scratch, without the sticky
bit): any of them may rename the private folder away and put a link to a folder of the running user's in its
place. So the private folder is made, entered, committed from and removed through descriptors: every process of
the run finds it again from the target's folder by its name, opened without following a link and checked to be
the folder made (its device and inode), and never by a path below it. Inside it, which only its owner may enter,
nothing else can change, so the folders below it are opened from descriptors without further checks.

Another user can rename the private folder only within the target's folder (moving a folder into another folder
changes its '..', which takes write permission on it), so that a run that ends removes it there, under whatever name
it then has. One swapped even before the run could open it, whose identity the run never learnt, is told from the
other folders there by the mode it is made with."""

import contextlib
import errno
import itertools
import os
import secrets
import shutil
import stat
import threading

import numpy as np

from blocknlm import _runs

_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
# A folder's entry opened from its parent's descriptor: never through a link.
_ENTRY_FLAGS = _FOLDER_FLAGS | os.O_NOFOLLOW
_PRIVATE_PREFIX = ".blocknlm-"
_NAME_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"
# The array staged in the private folder, renamed to the target on success.
STAGED = "target"
# The mode a private folder is made with, until the run has opened it and given it write permission: read-only to its
# owner, as folders that files are written into are not, so that one renamed away before the run could open it is
# known by it, and removed.
_BIRTH_MODE = 0o500
# How many times a folder being removed is looked for again, when a rename moves it while it is looked for: only an
# attacker renaming it without pause outruns them, and then only its empty folder is left.
_LOOKS = 100

# /proc/self/fd/N names the folder that descriptor N holds, whatever becomes of its path: blocknlm._runs takes
# its run's folder as a path, and is given this one, so that its marker and lock files cannot be redirected.
_DESCRIPTOR_PATHS = os.path.isdir("/proc/self/fd")

# The private folders that this process (a worker) entered for blocknlm._runs, by (parent, name, identity): a
# descriptor of each, held while its folder stands, since the path given to _runs names the descriptor.
_ENTERED = {}
_ENTERED_LOCK = threading.Lock()


class PrivateFolderReplaced(OSError):
    """The private folder's name in the target's folder no longer names the folder that the run made: another user
    renamed it away, and may have put a link or a folder of theirs in its place. moved: nothing stands there."""

    def __init__(self, message, moved=False):
        super().__init__(message)
        self.moved = moved

    @classmethod
    def of(cls, folder, moved):
        return cls("cannot write '%s': its private folder '%s' in '%s' was %s during the run (another user may write "
                   "in that folder); nothing was kept" %
                   (folder.target, folder.name, folder.parent, "moved away" if moved else "replaced"), moved)

    def __reduce__(self):
        # As a worker's exception, it travels to the caller.
        return (PrivateFolderReplaced, (str(self), self.moved))


def _open_folder(path, dir_fd=None):
    """A descriptor of the folder at path (from the folder dir_fd holds, when given), links in it followed; one that
    may be written and searched but not read (a drop folder, mode 0733) is opened for the *at() calls only (O_PATH)."""
    try:
        return os.open(path, _FOLDER_FLAGS, dir_fd=dir_fd)
    except PermissionError:
        return os.open(path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dir_fd)


def _identity(status):
    return (status.st_dev, status.st_ino)


def _empty(descriptor):
    """Removes everything in the folder that descriptor holds, never through a link; False when something in it could
    not be removed. A file that its task removed meanwhile (a late task's) is not one."""
    kept = []

    def failed(function, path, raised):
        if not issubclass(raised[0], FileNotFoundError):
            kept.append(path)

    with os.scandir(descriptor) as entries:
        entries = list(entries)
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.name, onerror=failed, dir_fd=descriptor)
            else:
                os.unlink(entry.name, dir_fd=descriptor)
        except FileNotFoundError:
            pass
        except OSError:
            kept.append(entry.name)
    return not kept


def _just_made(status):
    """Whether status is of a folder of this user's that PrivateFolder.make() made and has not yet opened."""
    return (stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid()
            and not stat.S_IMODE(status.st_mode) & ~_BIRTH_MODE)


def _directory_names(holder, inode):
    """The names of the folders in the folder that holder holds, those listed with inode first; None when it cannot
    be read (a drop folder)."""
    try:
        with os.scandir(holder) as entries:
            folders = [(entry.inode() != inode, entry.name) for entry in entries if entry.is_dir(follow_symlinks=False)]
    except OSError:
        return None
    return [name for _, name in sorted(folders)]


def _remove_emptied(descriptor, identity, names=()):
    """Removes the emptied folder that descriptor holds (of identity) from the folder that holds it now (its '..'):
    by one of names there, or else by the name it is listed under, looked for again when a rename moves it while it is
    looked for. False when it is not empty (a late task's file), to empty it again; True once it is removed, or when
    it cannot be (out of reach: only its empty folder is left)."""
    for _ in range(_LOOKS):
        try:
            if os.fstat(descriptor).st_nlink == 0:
                return True  # removed
            holder = _open_folder("..", dir_fd=descriptor)
        except OSError:
            return True
        try:
            listed = _directory_names(holder, identity[1])
            for name in itertools.chain(names, listed or ()):
                try:
                    if _identity(os.stat(name, dir_fd=holder, follow_symlinks=False)) != identity:
                        continue
                    os.rmdir(name, dir_fd=holder)
                except FileNotFoundError:
                    continue  # renamed since it was listed: looked for again
                except OSError as error:
                    return error.errno != errno.ENOTEMPTY
                break  # removed what name named, checked to be it just before: the next look sees it gone
            else:
                if listed is None:
                    return True  # not under the names known, in a folder that cannot be read
        finally:
            os.close(holder)
    return True


def _remove_lost(parent):
    """Removes, from the folder that parent holds, every folder there that make() made but has not opened, empty,
    under whatever name: a private folder renamed by another user between its mkdir and its open, whose identity was
    never known. It cannot have left that folder. Looked for again while names vanish as they are looked at (a rename
    under way)."""
    for _ in range(_LOOKS):
        names = _directory_names(parent, None)
        if names is None:
            return  # a folder that cannot be read: nothing can be found in it
        renamed = False
        for name in names:
            try:
                status = os.stat(name, dir_fd=parent, follow_symlinks=False)
                if not _just_made(status):
                    continue
                descriptor = os.open(name, _ENTRY_FLAGS, dir_fd=parent)
            except FileNotFoundError:
                renamed = True
                continue
            except OSError:
                continue
            try:
                if _identity(os.fstat(descriptor)) == _identity(status) and not os.listdir(descriptor):
                    _remove_emptied(descriptor, _identity(status), (name,))
            finally:
                os.close(descriptor)
        if not renamed:
            return


class PrivateFolder:
    """The private folder of one run, beside its target: made with mode 0700 through a descriptor of the target's
    folder (the folder the user named, links in its path followed) and found again, in any process of the run,
    by open(). The caller's process holds descriptors of both folders; the object pickles (to dask's workers) as
    the paths, the name and the identity only. As a path (os.fspath) it is the folder that blocknlm._runs keeps
    its marker and lock files in."""

    def __init__(self, target, parent, name, identity):
        self.target = target
        self.parent = parent
        self.name = name
        self.identity = identity
        self._parent_descriptor = self._descriptor = None

    @classmethod
    def make(cls, target):
        """A new private folder beside target (a path, as the user gave it)."""
        parent = os.path.dirname(os.path.abspath(target))
        parent_descriptor = _open_folder(parent)
        try:
            for _ in range(100):
                name = _PRIVATE_PREFIX + "".join(secrets.choice(_NAME_LETTERS) for _ in range(8))
                try:
                    os.mkdir(name, _BIRTH_MODE, dir_fd=parent_descriptor)
                    break
                except FileExistsError:
                    continue
            else:
                raise FileExistsError("cannot write '%s': no free name for its private folder in '%s'" %
                                      (target, parent))
            folder = cls(target, parent, name, None)
            descriptor = folder._enter_made(parent_descriptor)
        except BaseException:
            os.close(parent_descriptor)
            raise
        folder.identity = _identity(os.fstat(descriptor))
        folder._parent_descriptor, folder._descriptor = parent_descriptor, descriptor
        return folder

    def _enter_made(self, parent):
        """A descriptor of the folder just made under the private folder's name in the folder that parent holds,
        checked and given write permission. Swapped between the mkdir and the open, the name names a folder that is
        not this user's own or not the empty one made, or nothing: the folder made, wherever it went in that folder,
        is removed, and PrivateFolderReplaced raised."""
        try:
            descriptor = self._open_entry(parent)
            try:
                status = os.fstat(descriptor)
                if status.st_uid != os.geteuid() or status.st_mode & 0o077 or os.listdir(descriptor):
                    raise PrivateFolderReplaced.of(self, False)
                os.fchmod(descriptor, 0o700)
            except BaseException:
                os.close(descriptor)
                raise
        except BaseException:
            _remove_lost(parent)
            raise
        return descriptor

    def __reduce__(self):
        return (PrivateFolder, (self.target, self.parent, self.name, self.identity))

    def __dask_tokenize__(self):
        return ("blocknlm.private-folder", self.parent, self.name, self.identity)

    def _open_entry(self, parent):
        """A descriptor of what the private folder's name names in the folder that parent holds, opened as a
        folder without following a link; PrivateFolderReplaced when it is gone or cannot be the folder made."""
        try:
            return os.open(self.name, _ENTRY_FLAGS, dir_fd=parent)
        except FileNotFoundError:
            raise PrivateFolderReplaced.of(self, True) from None
        except OSError as error:
            # A link (ELOOP), a file (ENOTDIR), another user's folder (EACCES): not the folder made, which its
            # owner can always open.
            if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.EACCES, errno.EPERM):
                raise PrivateFolderReplaced.of(self, False) from None
            raise

    def open(self):
        """A new descriptor of the private folder, found from the target's folder (by its path) by name without
        following a link and checked to be the folder made; PrivateFolderReplaced when that name is gone or names
        another file."""
        try:
            parent = _open_folder(self.parent)
        except FileNotFoundError:
            raise PrivateFolderReplaced.of(self, True) from None
        try:
            descriptor = self._open_entry(parent)
        finally:
            os.close(parent)
        if _identity(os.fstat(descriptor)) != self.identity:
            os.close(descriptor)
            raise PrivateFolderReplaced.of(self, False)
        return descriptor

    def __fspath__(self):
        """The folder for blocknlm._runs: in the caller's process the folder it holds, in any other the folder that
        open() finds, held for as long as it stands; _runs.Ended when it is gone (the run has ended)."""
        if self._descriptor is not None:
            return self._descriptor_path(self._descriptor)
        try:
            descriptor = self.open()
        except PrivateFolderReplaced as error:
            if error.moved:
                raise _runs.Ended() from None
            raise
        key = (self.parent, self.name, self.identity)
        with _ENTERED_LOCK:
            held = _ENTERED.get(key)
            if held is None:
                _forget_removed_folders()
                _ENTERED[key] = held = descriptor
                descriptor = None
        if descriptor is not None:
            os.close(descriptor)
        return self._descriptor_path(held)

    def _descriptor_path(self, descriptor):
        if _DESCRIPTOR_PATHS:
            return "/proc/self/fd/%d" % descriptor
        return os.path.join(self.parent, self.name)  # by its path, checked just now, where there is no /proc

    def store(self, root):
        """The zarr store of the array in the folder root of the private folder."""
        from blocknlm._private_store import _store_class

        return _store_class()(self, root)

    def _check_in_place(self):
        """PrivateFolderReplaced unless the private folder's name in the target's folder still names it."""
        try:
            status = os.stat(self.name, dir_fd=self._parent_descriptor, follow_symlinks=False)
        except FileNotFoundError:
            raise PrivateFolderReplaced.of(self, True) from None
        if _identity(status) != self.identity:
            raise PrivateFolderReplaced.of(self, False)

    def commit(self):
        """Renames the staged array to the target, once the private folder is checked to be the one made and the
        array complete (its .zarray there), from the descriptors held, without replacing a target that appeared."""
        self._check_in_place()
        incomplete = ("cannot write '%s': the array staged in its private folder '%s' in '%s' has no .zarray; "
                      "nothing was kept" % (self.target, self.name, self.parent))
        try:
            staged = os.open(STAGED, _ENTRY_FLAGS, dir_fd=self._descriptor)
        except FileNotFoundError:
            raise FileNotFoundError(incomplete) from None
        try:
            status = os.stat(".zarray", dir_fd=staged, follow_symlinks=False)
        except FileNotFoundError:
            raise FileNotFoundError(incomplete) from None
        finally:
            os.close(staged)
        if not stat.S_ISREG(status.st_mode):
            raise FileNotFoundError(incomplete)
        _rename_without_replacing(STAGED, os.path.basename(os.path.abspath(self.target)),
                                  staged_folder=self._descriptor, target_folder=self._parent_descriptor,
                                  shown=self.target)

    def remove(self):
        """Removes the private folder of a run that has ended, through the descriptors held: its name moved aside
        first (while it still names it), so that a task of the run that begins only now finds no folder to write
        into, then its files, then the emptied folder, under whatever name it has in the target's folder. A link
        put in its place is the other user's, and is left."""
        try:
            ended = self.name + ".ended"
            with contextlib.suppress(OSError):  # PrivateFolderReplaced too: then the name is left
                self._check_in_place()
                os.rename(self.name, ended, src_dir_fd=self._parent_descriptor, dst_dir_fd=self._parent_descriptor)
            with contextlib.suppress(OSError):  # what cannot be removed is left, as the run's error says why
                # Emptied again for as long as a file appears in it after it was emptied: one a task of a cluster's
                # worker makes once, when it opened the folder before the run ended and looks only now (it then
                # finds the run ended and removes it). Tasks are finitely many; a file that cannot be removed stops.
                while True:
                    emptied = _empty(self._descriptor)
                    if _remove_emptied(self._descriptor, self.identity, (ended, self.name)) or not emptied:
                        break
        finally:
            os.close(self._descriptor)
            os.close(self._parent_descriptor)
            self._descriptor = self._parent_descriptor = None


def _forget_removed_folders():
    """Closes the descriptors of entered private folders that no longer stand (their runs have ended)."""
    for key, descriptor in list(_ENTERED.items()):
        parent, name, identity = key
        try:
            gone = os.fstat(descriptor).st_nlink == 0 or _identity(os.lstat(os.path.join(parent, name))) != identity
        except OSError:
            gone = True
        if gone:
            del _ENTERED[key]
            os.close(descriptor)


def _status(ndim):
    """What a writing task returns: one element, whatever the chunk it was told of."""
    return np.full((1,) * ndim, None, dtype=object)


def _rename_without_replacing(staged, target, *, staged_folder=None, target_folder=None, shown=None):
    """Renames staged to target (each relative to the descriptor of its folder, when given), refusing
    (FileExistsError) a target that appeared during the run: an empty folder made there would otherwise be
    replaced, since rename() replaces an empty folder. With renameat2(RENAME_NOREPLACE) where the system and the
    file system have it, so that no moment lies between the look and the rename. shown: the target as the
    messages name it."""
    import ctypes

    shown = target if shown is None else shown
    appeared = "cannot write '%s': it appeared during the run; the result was not kept" % shown
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        renameat2 = None
    if renameat2 is not None:
        at_working_folder, no_replace = -100, 1
        if renameat2(at_working_folder if staged_folder is None else staged_folder, os.fsencode(staged),
                     at_working_folder if target_folder is None else target_folder, os.fsencode(target),
                     no_replace) == 0:
            return
        error = ctypes.get_errno()
        if error == errno.EEXIST:
            raise FileExistsError(appeared)
        if error not in (errno.EINVAL, errno.ENOSYS):
            raise OSError(error, os.strerror(error), shown)
    try:
        os.lstat(target, dir_fd=target_folder)
        raise FileExistsError(appeared)
    except FileNotFoundError:
        pass
    os.rename(staged, target, src_dir_fd=staged_folder, dst_dir_fd=target_folder)


def _store_block(block, *, target_array, run, block_info=None):
    """Writes one block of a dask array into target_array, on the same chunks, while its run is live."""
    box = tuple(slice(start, stop) for start, stop in block_info[None]["array-location"])
    try:
        with _runs.writing(run) as check:
            check()
            target_array[box] = block
    except _runs.Ended:
        pass
    return _status(block.ndim)


def _target_path(target):
    """target as a str; an empty one is refused before anything is read."""
    target = os.fsdecode(os.fspath(target))
    if not target:
        raise ValueError("target must name the zarr array to write, but an empty path was given")
    return target


def _refuse_target_within(target, array, what):
    """Refuses a target at or inside the folder of a zarr array that the run reads (its source or its mask), which
    the run would write into, or replace."""
    import zarr

    store = getattr(array, "store", None)
    if not isinstance(store, zarr.storage.DirectoryStore):
        return
    folder = os.path.realpath(os.path.join(store.path, array.path))
    absolute = os.path.abspath(target)
    place = os.path.join(os.path.realpath(os.path.dirname(absolute)), os.path.basename(absolute))
    if place == folder or place.startswith(folder.rstrip(os.sep) + os.sep):
        raise ValueError("cannot write '%s': it is %s the folder of the %s array, '%s'; choose a target outside it" %
                         (target, "at" if place == folder else "inside", what, folder))


# The store and the staged array build on PrivateFolder above, so their module comes last.
from blocknlm._private_store import StagedArray  # noqa: E402,F401 (blocknlm.dask takes it from here)
