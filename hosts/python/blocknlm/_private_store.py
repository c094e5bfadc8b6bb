"""The zarr store of a run's private folder (PrivateFolder, blocknlm._zarr): every read, write and listing goes
down from the folder that PrivateFolder.open() finds, never by its path; and the staged array as the run's tasks
take it. Part of blocknlm.dask."""

import contextlib
import os
import shutil
import stat
import threading
import uuid

from blocknlm._zarr import _ENTRY_FLAGS, PrivateFolder, PrivateFolderReplaced


class _PrivateStoreMethods:
    """What PrivateStore, a zarr store of the array in the folder root of a run's private folder, adds to zarr's
    DirectoryStore (its metadata, its keys, its files written into a private file then renamed into place): every
    read, write and listing goes down from the private folder that PrivateFolder.open() finds, never by its path,
    so that a private folder swapped for a link is never written through and raises PrivateFolderReplaced.
    Pickles with its folder to the workers."""

    def __init__(self, folder, root):
        # Not DirectoryStore's, which looks at the path. path only names the folder in messages and reprs.
        self.folder = folder
        self.root = root
        self.path = os.path.join(folder.parent, folder.name, root)
        self.normalize_keys = False
        self._dimension_separator = None

    def __dask_tokenize__(self):
        return ("blocknlm.private-store", self.folder.__dask_tokenize__(), self.root)

    def __eq__(self, other):
        return isinstance(other, _PrivateStoreMethods) and self.__dask_tokenize__() == other.__dask_tokenize__()

    def __hash__(self):
        return hash(self.__dask_tokenize__())

    def _place(self, key):
        """(the folders below the private folder, the name in the last) of key."""
        from zarr.util import normalize_storage_path

        key = normalize_storage_path(key)
        parts = key.split("/") if key else []
        return [self.root] + parts[:-1], (parts[-1] if parts else None)

    @contextlib.contextmanager
    def _folder(self, folders, create=False):
        """A descriptor of the folder reached from the private folder through folders, each made where
        missing when create (with the mode zarr gives them)."""
        descriptor = self.folder.open()
        try:
            for name in folders:
                if create:
                    with contextlib.suppress(FileExistsError):
                        os.mkdir(name, 0o777, dir_fd=descriptor)
                below = os.open(name, _ENTRY_FLAGS, dir_fd=descriptor)
                os.close(descriptor)
                descriptor = below
            yield descriptor
        finally:
            os.close(descriptor)

    def _status_of(self, key):
        """os.stat of key's file or folder, not through a link; None when it is missing."""
        folders, name = self._place(key)
        try:
            if name is None:
                with self._folder(folders[:-1]) as folder:
                    return os.stat(folders[-1], dir_fd=folder, follow_symlinks=False)
            with self._folder(folders) as folder:
                return os.stat(name, dir_fd=folder, follow_symlinks=False)
        except (FileNotFoundError, NotADirectoryError):
            return None

    def __getitem__(self, key):
        folders, name = self._place(key)
        if name is None:
            raise KeyError(key)
        try:
            with self._folder(folders) as folder:
                descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
        except (FileNotFoundError, NotADirectoryError):
            raise KeyError(key) from None
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            os.close(descriptor)
            raise KeyError(key)
        with os.fdopen(descriptor, "rb") as file:
            return file.read()

    def __setitem__(self, key, value):
        from numcodecs.compat import ensure_contiguous_ndarray_like

        folders, name = self._place(key)
        if name is None:
            raise KeyError(key)
        value = ensure_contiguous_ndarray_like(value)
        partial = "%s.%s.partial" % (name, uuid.uuid4().hex)
        with self._folder(folders, create=True) as folder:
            descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o666, dir_fd=folder)
            try:
                with os.fdopen(descriptor, "wb") as file:
                    file.write(value)
                os.replace(partial, name, src_dir_fd=folder, dst_dir_fd=folder)
            except BaseException:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(partial, dir_fd=folder)
                raise

    def __delitem__(self, key):
        folders, name = self._place(key)
        status = self._status_of(key) if name is not None else None
        if status is None:
            raise KeyError(key)
        with self._folder(folders) as folder:
            if stat.S_ISDIR(status.st_mode):
                shutil.rmtree(name, dir_fd=folder)
            else:
                os.unlink(name, dir_fd=folder)

    def __contains__(self, key):
        status = self._status_of(key) if key else None
        return status is not None and stat.S_ISREG(status.st_mode)

    def keys(self):
        try:
            with self._folder([self.root]) as folder:
                found = []
                for path, _, names, _ in os.fwalk(".", dir_fd=folder):
                    prefix = os.path.relpath(path, ".")
                    found += [name if prefix == os.curdir else "%s/%s" % (prefix, name) for name in names]
        except (FileNotFoundError, NotADirectoryError):
            return iter(())
        return iter(found)

    def __iter__(self):
        return self.keys()

    def __len__(self):
        return sum(1 for _ in self.keys())

    def listdir(self, path=None):
        folders, name = self._place(path)
        try:
            with self._folder(folders + ([name] if name is not None else [])) as folder:
                return sorted(os.listdir(folder))
        except (FileNotFoundError, NotADirectoryError):
            return []

    def rmdir(self, path=None):
        folders, name = self._place(path)
        status = self._status_of(path)
        if status is None or not stat.S_ISDIR(status.st_mode):
            return
        with self._folder(folders if name is not None else folders[:-1]) as folder:
            shutil.rmtree(name if name is not None else folders[-1], dir_fd=folder)

    def getsize(self, path=None):
        folders, name = self._place(path)
        status = self._status_of(path)
        if status is None:
            return 0
        if stat.S_ISREG(status.st_mode):
            return status.st_size
        if not stat.S_ISDIR(status.st_mode):
            return 0
        with self._folder(folders + ([name] if name is not None else [])) as folder:
            with os.scandir(folder) as entries:
                return sum(entry.stat(follow_symlinks=False).st_size for entry in entries
                           if entry.is_file(follow_symlinks=False))

    def rename(self, src_path, dst_path):
        source_folders, source_name = self._place(src_path)
        target_folders, target_name = self._place(dst_path)
        if source_name is None or target_name is None:
            raise ValueError("cannot rename the array's own folder in a private store")
        with self._folder(source_folders) as source, self._folder(target_folders, create=True) as target:
            os.rename(source_name, target_name, src_dir_fd=source, dst_dir_fd=target)

    def clear(self):
        self.rmdir()


_STORE_CLASS_LOCK = threading.Lock()


def _store_class():
    """PrivateStore: _PrivateStoreMethods over zarr's DirectoryStore, made on first use (zarr is optional, and
    imported only by the calls that need it), one class in each process, so that its stores pickle."""
    with _STORE_CLASS_LOCK:
        if "PrivateStore" not in globals():
            import zarr.storage

            globals()["PrivateStore"] = type("PrivateStore", (_PrivateStoreMethods, zarr.storage.DirectoryStore),
                                             {"__module__": __name__, "__qualname__": "PrivateStore",
                                              "__doc__": _PrivateStoreMethods.__doc__})
    return globals()["PrivateStore"]


def __getattr__(name):
    # A worker that unpickles a store finds its class here, made on first use.
    if name == "PrivateStore":
        return _store_class()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


class StagedArray:
    """A zarr array of a run's private folder as the run's tasks take it: opened (its metadata read) in the task
    that first reads or writes it, not when a worker unpickles it. A worker unpickles the tasks it is sent outside
    them, where an error (a private folder that another user swapped meanwhile) would stop the worker's traffic with
    the scheduler, and the run with it, instead of failing the task."""

    def __init__(self, array):
        self.store, self.path, self.ndim = array.store, array.path, array.ndim
        self._array = array

    def __getstate__(self):
        return {"store": self.store, "path": self.path, "ndim": self.ndim, "_array": None}

    def __dask_tokenize__(self):
        return ("blocknlm.staged-array", self.store.__dask_tokenize__(), self.path)

    def _opened(self):
        if self._array is None:
            import zarr

            self._array = zarr.Array(self.store, path=self.path)
        return self._array

    def __getitem__(self, box):
        return self._opened()[box]

    def __setitem__(self, box, values):
        self._opened()[box] = values
