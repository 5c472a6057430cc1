"""Prints the directory this interpreter imports packages from for an installation prefix,
then "searched" or "not searched" (whether it is on the interpreter's sys.path).

    python3 site_dir.py PREFIX [DIR]

With DIR (a directory chosen at configure time; relative: under PREFIX) it prints DIR and
whether it is searched.

The directory is the interpreter's own answer (sysconfig), with PREFIX in place of the
scheme's base:
- a virtual environment (PREFIX/pyvenv.cfg): its scheme, PREFIX/lib/python3.X/site-packages;
- the user's base (~/.local): the user scheme, ~/.local/lib/python3.X/site-packages;
- Debian's interpreter: its deb_system scheme for its own prefix (/usr ->
  /usr/lib/python3/dist-packages), otherwise the layout of its posix_local scheme, the one
  it uses for /usr/local (PREFIX/lib/python3.X/dist-packages);
- another interpreter: its posix_prefix scheme (PREFIX/lib/python3.X/site-packages).
"""
import os
import site
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.abspath(prefix)
    schemes = sysconfig.get_scheme_names()
    at = {"base": prefix, "platbase": prefix, "installed_base": prefix,
          "installed_platbase": prefix}
    if os.path.isfile(os.path.join(prefix, "pyvenv.cfg")) and "venv" in schemes:
        return sysconfig.get_path("platlib", "venv", vars=at)
    user = f"{os.name}_user"
    if os.path.realpath(prefix) == os.path.realpath(site.getuserbase()) and user in schemes:
        return sysconfig.get_path("platlib", user, vars={"userbase": prefix})
    if "deb_system" in schemes and "posix_local" in schemes:
        if os.path.realpath(prefix) == os.path.realpath(sys.base_prefix):
            return sysconfig.get_path("platlib", "deb_system", vars=at)
        # posix_local puts base/local/...: the same layout under PREFIX.
        local = sysconfig.get_path("platlib", "posix_local", vars=at)
        return os.path.join(prefix, os.path.relpath(local, os.path.join(prefix, "local")))
    return sysconfig.get_path("platlib", "posix_prefix", vars=at)


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit("usage: site_dir.py PREFIX [DIR]")
    if len(argv) == 3 and argv[2]:
        path = os.path.join(os.path.abspath(argv[1]), argv[2])
    else:
        path = site_dir(argv[1])
    searched = any(os.path.realpath(p) == os.path.realpath(path) for p in sys.path if p)
    # The user's directory is on sys.path once it exists.
    if site.ENABLE_USER_SITE and os.path.realpath(path) == os.path.realpath(
            site.getusersitepackages()):
        searched = True
    print(path)
    print("searched" if searched else "not searched")


if __name__ == "__main__":
    main(sys.argv)
