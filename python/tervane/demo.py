"""Demonstration job: prints the PVXS version and opens and closes a client Context."""
import os

LOOPBACK = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}


def pin_to_loopback():
    """Keep PVAccess on 127.0.0.1 unless the user already configured EPICS_PVA_*."""
    if any(k.startswith("EPICS_PVA") for k in os.environ):
        return
    os.environ.update(LOOPBACK)
    os.environ.pop("EPICS_PVA_NAME_SERVERS", None)


def main():
    pin_to_loopback()
    import tervane

    print("PVXS", tervane.pvxs_version())
    ctx = tervane.client.Context()
    ctx.close()
    print("client Context opened and closed")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
