// The measurement engine's load-time work, made once at process start before plugin
// registration: the facade's load timestamp and the core's did-finish-launching subscription;
// and its exit-time work, made once the application has stopped running.
#pragma once

void APMEngineLoad();

// The bound of the exit's waits, in seconds.
inline constexpr double kAPMExitBoundSeconds = 5;

// Finishes the measurement work the process has accepted before it exits: lets the facade's
// operations, its serial queue and the core's worker queue run what is queued (events being
// written, an upload whose answer is on its way), round after round until nothing more is owed,
// writes down the bundles of an upload the service took that the worker has not settled, then
// writes the monitor's last health counts and the measurement's preferences file; all of it
// within one bound of 5 s of clock time (a wait that starts past it gets a fraction of a second).
// Events another process holds (its lock on the database) are waited for no longer than the short
// bound of every wait for another process (platform::kFileLockWaitSeconds), unless a request's
// answer is awaited anyway. True when everything was finished; false when the bound was reached,
// or the exit stopped waiting for another process, after logging at error level what was left
// undone: work may then still be running, and the caller must end the process without
// destroying static objects.
bool APMEngineUnload();
