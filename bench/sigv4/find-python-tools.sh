# Sourced by bench/sigv4/run.sh and bench/usage/run.sh: sets NB_PYTHON to a Python with botocore
# (PATH first, then pyenv's versions) and NB_AWS to the aws command beside it or on PATH; empty
# when there is none.
NB_PYTHON=""
NB_AWS=""
for candidate in $(command -v python3 python3.11 2>/dev/null) \
    ${PYENV_ROOT:+$PYENV_ROOT/versions/*/bin/python3} "$HOME"/.pyenv/versions/*/bin/python3 \
    /root/.pyenv/versions/*/bin/python3; do
  if [ -x "$candidate" ] && "$candidate" -c "import botocore" 2>/dev/null; then
    NB_PYTHON=$candidate
    break
  fi
done
if [ -n "$NB_PYTHON" ] && [ -x "$(dirname "$NB_PYTHON")/aws" ]; then
  NB_AWS=$(dirname "$NB_PYTHON")/aws
else
  NB_AWS=$(command -v aws || true)
fi
