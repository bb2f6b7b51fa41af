#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, where they
# are missing, and any further packages named as arguments (install-deps.sh
# slurm-wlm munge). Needs root (or sudo); otherwise it names what is missing.
set -eu

# python3-tables only for the tests: the library under Photon-HDF5's reference reader
# reads every field of an exported file.
# The Python module: pybind11-dev, python3-pybind11 and python3-dev to build it, python3-tqdm for
# its progress bar; python3-venv, python3-pip, python3-setuptools and python3-wheel for the
# README's install into a venv.
packages=(cmake g++ make googletest libgtest-dev libbenchmark-dev libomp-dev clang-format libtomlplusplus-dev
          python3 python3-numpy python3-scipy python3-matplotlib python3-multipletau python3-h5py
          python3-tables python3-pytest snakemake python3-yaml python3-jsonschema flake8
          pybind11-dev python3-pybind11 python3-dev python3-tqdm python3-venv python3-pip
          python3-setuptools python3-wheel "$@")
# The notebook examples/quickstart.ipynb, which CI executes headless (examples/run-notebook.py):
# python3-nbclient and python3-ipykernel; jupyter-nbconvert to run it by hand. (Not Debian's
# python3-ipywidgets 6: nbclient cannot execute a notebook that opens one of its widgets.)
packages+=(python3-nbclient python3-ipykernel jupyter-nbconvert)
# The documentation site (mkdocs.yml), which CI builds to check its links; python3-pymdownx for
# its code blocks inside lists.
packages+=(mkdocs python3-pymdownx)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
