# Nautilus extension (nautilus-python): "Pin in Nimbrel Drive" and "Evict from Nimbrel Drive" on
# a selection inside the drive, for installs in a system folder (Nautilus reads scripts only from
# the user's own ~/.local/share/nautilus/scripts). Each entry hands the selection to the running
# application, which shows a refusal at its tray icon.
#
# A user who also has the Nautilus scripts in their own scripts folder sees those, not these.

import os
import pwd
import subprocess
import threading
from urllib.parse import unquote, urlparse

from gi.repository import GObject, Nautilus

PROGRAM = "nimbrel-storage"
DRIVE_FOLDERS = ("NimbrelDrive", "127.0.0.1")
ENTRIES = (("pin", "Pin in Nimbrel Drive"), ("evict", "Evict from Nimbrel Drive"))


def volumes_folder():
    configured = os.environ.get("NIMBREL_STORAGE_VOLUMES_DIR", "")
    if configured.startswith("/"):
        return configured.rstrip("/") or "/"
    # The real home of the user's account entry, as the application uses.
    return os.path.join(pwd.getpwuid(os.getuid()).pw_dir, "Volumes")


def has_own_scripts():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local/share")
    scripts = os.path.join(data, "nautilus", "scripts")
    return all(os.path.exists(os.path.join(scripts, label)) for _, label in ENTRIES)


def local_path(file_info):
    uri = file_info.get_uri()
    parsed = urlparse(uri)
    if parsed.scheme != "file":
        return None
    return unquote(parsed.path)


def inside_drive(path):
    volumes = volumes_folder()
    # The application mounts below the resolved folders above the volumes folder (/home may be a
    # link to /var/home); the file manager may show either spelling.
    parent, name = os.path.split(volumes)
    for base in {volumes, os.path.join(os.path.realpath(parent), name)}:
        for folder in DRIVE_FOLDERS:
            root = os.path.join(base, folder)
            if path == root or path.startswith(root + "/"):
                return True
    return False


def run(kind, paths):
    # Off Nautilus's main loop; the child is always waited for.
    def wait():
        try:
            subprocess.run([PROGRAM, "--" + kind, *paths], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                           close_fds=True, check=False)
        except (OSError, subprocess.SubprocessError):
            pass

    threading.Thread(target=wait, daemon=True).start()


class NimbrelStorageMenu(GObject.GObject, Nautilus.MenuProvider):
    # nautilus-python 4 passes (files); earlier versions (window, files).
    def get_file_items(self, *args):
        files = args[-1]
        if not files or has_own_scripts():
            return []
        paths = [local_path(f) for f in files]
        if not all(p and inside_drive(p) for p in paths):
            return []
        items = []
        for kind, label in ENTRIES:
            item = Nautilus.MenuItem(name="NimbrelStorage::" + kind, label=label)
            item.connect("activate", lambda _item, kind=kind: run(kind, paths))
            items.append(item)
        return items
