"""Print CMake settings for building against the PVXS and EPICS packages from PyPI.

The compile definitions come from epicscorelibs, which records how libCom and
libpvxs were built; _GLIBCXX_USE_CXX11_ABI among them must match, or every
std::string crossing into libpvxs is misread.
"""
import os

import epicscorelibs.config
import epicscorelibs.path
import pvxslibs.path

pvxs_lib = os.path.join(os.path.dirname(pvxslibs.path.__file__), "lib")
defs = []
for name, value in epicscorelibs.config.get_config_var("CPPFLAGS"):
    defs.append(name if value is None else f"{name}={value}")

def cm(items):
    return ";".join(str(i).replace("\\", "/") for i in items)

print(f'set(TERVANE_PVXS_INCLUDE "{cm([pvxslibs.path.include_path])}")')
print(f'set(TERVANE_PVXS_LIBDIR "{cm([pvxs_lib])}")')
print(f'set(TERVANE_EPICS_INCLUDE "{cm([epicscorelibs.path.include_path])}")')
print(f'set(TERVANE_EPICS_LIBDIR "{cm([epicscorelibs.path.lib_path])}")')
print(f'set(TERVANE_DEFINES "{cm(defs)}")')
