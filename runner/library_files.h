// Where the libraries the host loads keep per-user files of their own: the media framework its
// plugin registry, the desktop settings client its shared file, the sound server's client its
// runtime folder. By default they use HOME (the registry in ~/.cache, and without
// XDG_RUNTIME_DIR the settings client's file in ~/.cache and the sound client's link in
// ~/.config). With a state root (LUMORA_HOME), the host points them under it instead, so a run
// leaves nothing in HOME and the state root's removal takes them too.
#pragma once

namespace lumora {

// Points the libraries' files under the state root, through the variables they read (only those
// the user did not set): GST_REGISTRY at <caches>/gstreamer-1.0/registry.bin, and, when
// XDG_RUNTIME_DIR is unset, XDG_RUNTIME_DIR at <temporary>/runtime (made 0700 now). Nothing
// without a state root. Only the live environment changes, which the libraries and the web
// engine's processes read: the environment snapshot stays as the user started the host, so the
// host's own code, and the programs it opens for the user, see the user's values. Process main,
// after the snapshot and before any other thread starts (setenv is not safe beside threads).
void pointLibraryFilesUnderStateRoot();

}  // namespace lumora
