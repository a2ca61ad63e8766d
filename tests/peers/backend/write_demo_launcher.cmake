# Writes the demo's launcher: it names the demo's data directory and starts the shell binary
# that lies beside it (the shell takes that folder as its installation).
file(WRITE ${OUT} "#!/bin/sh\n"
  ": \"\${CORVANE_DESKTOP_DATA_DIR:=${DATA}}\"\n"
  "export CORVANE_DESKTOP_DATA_DIR\n"
  "exec \"$(dirname \"$0\")/corvane-desktop.bin\" \"$@\"\n")
file(CHMOD ${OUT} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
