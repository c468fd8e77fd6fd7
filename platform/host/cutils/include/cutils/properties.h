/*
 * Host stand-in: system properties. On the host a property is the file
 * $TAVRIN_HOST_ROOT/dev/properties/<key> holding exactly its value.
 */
#pragma once

#include <sys/cdefs.h>

__BEGIN_DECLS

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (or |default_value| when unset) into |value|, a buffer of PROPERTY_VALUE_MAX
// characters, and returns its length.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success, negative on failure.
int property_set(const char* key, const char* value);

__END_DECLS
