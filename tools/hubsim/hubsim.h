/* Control functions of the simulated hub library, for tests that link it directly.
 *
 * A program that only has the library preloaded drives it through the scenario file named by
 * ZARN_HUBSIM_SCENARIO instead; the library re-reads that file whenever it changes. */
#ifndef ZARN_HUBSIM_H
#define ZARN_HUBSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the whole scenario by the JSON document `json_text`. Hubs whose entry is new or
 * changed are plugged in anew; hubs that are gone, unplugged or changed fail their open
 * handles. Counters start again from zero. Returns 0, or -1 with the reason in
 * hubsim_last_error(). */
int hubsim_load_scenario(const char* json_text);

/* Unplugs (plugged = 0) or plugs in again (plugged = 1) the hub at `path`, as though its
 * scenario entry said so; a hub plugged in again starts afresh. Returns -1 for an unknown path. */
int hubsim_set_plugged(const char* path, int plugged);

/* Number of successful opens of `path` since the scenario was loaded. */
unsigned long hubsim_open_count(const char* path);
/* Number of failed open attempts of `path` since the scenario was loaded. */
unsigned long hubsim_failed_open_count(const char* path);
/* Number of handles of `path` that are open right now. */
unsigned long hubsim_open_handles(const char* path);
/* Number of request frames written to `path` since the scenario was loaded. */
unsigned long hubsim_request_count(const char* path);

/* Number of hid_enumerate calls since the scenario was loaded. */
unsigned long hubsim_enumerate_count(void);

/* The reason of the last failed hubsim_load_scenario, or an empty text. */
const char* hubsim_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
