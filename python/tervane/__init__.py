"""Python asyncio API to the PVXS libraries.

The native extension is loaded under its own top-level name ``_tervane``; its submodules
``client``, ``data``, ``nt`` and ``server`` are importable both as attributes of this package
and as ``tervane.client`` and so on, and are the very same module objects.
"""
import importlib.machinery
import importlib.util
import os
import sys


def _load_extension():
    loaded = sys.modules.get("_tervane")
    if loaded is not None:
        return loaded
    here = os.path.dirname(__file__)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(here, "_tervane" + suffix)
        if os.path.exists(path):
            break
    else:
        raise ImportError("the _tervane extension is missing from " + here)
    module_spec = importlib.util.spec_from_file_location("_tervane", path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules["_tervane"] = module
    try:
        module_spec.loader.exec_module(module)
    except BaseException:
        del sys.modules["_tervane"]
        raise
    return module


_tervane = _load_extension()

client = _tervane.client
data = _tervane.data
nt = _tervane.nt
server = _tervane.server
for _name in ("client", "data", "nt", "server"):
    sys.modules[__name__ + "." + _name] = getattr(_tervane, _name)
del _name

pvxs_version = _tervane.pvxs_version
pvxs_version_int = _tervane.pvxs_version_int
pvxs_version_abi = _tervane.pvxs_version_abi

__all__ = ["client", "data", "nt", "server", "pvxs_version", "pvxs_version_int", "pvxs_version_abi"]
