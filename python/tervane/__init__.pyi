"""Python asyncio API to the PVXS libraries: a PVAccess client and server."""
from tervane import client as client
from tervane import data as data
from tervane import nt as nt
from tervane import server as server

__all__ = ["client", "data", "nt", "server", "pvxs_version", "pvxs_version_int",
           "pvxs_version_abi"]

def pvxs_version() -> str: ...
def pvxs_version_int() -> int: ...
def pvxs_version_abi() -> int: ...
