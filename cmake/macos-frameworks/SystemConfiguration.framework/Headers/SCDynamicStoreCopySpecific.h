/* The declarations libcurl takes from this header (and CoreFoundation) on macOS, for building
 * without an SDK. They match Apple's: opaque references, C linkage. */
#ifndef PT_STUB_SCDYNAMICSTORECOPYSPECIFIC_H
#define PT_STUB_SCDYNAMICSTORECOPYSPECIFIC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __SCDynamicStore* SCDynamicStoreRef;

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

#endif
