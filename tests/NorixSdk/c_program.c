/* A C program that uses the SDK through its public header alone. */
#include <stdio.h>
#include <string.h>

#include "norix/norix_sdk.h"

int main(void) {
    NORIX_SDK_Version version;
    char text[64];
    int code = 1;
    memset(&version, 0, sizeof(version));
    if (NORIX_SDK_GetSDKVersion(&version) != 0) return 1;
    if (version.major != 2 || version.minor != 3 || version.build != 9530 || version.revision != 0) return 2;
    if (NORIX_SDK_GetLastError(&code, text, (int)sizeof(text)) != 0 || code != 0) return 3;
    if (NORIX_SDK_Logout(1) != -204) return 4;
    printf("SDK %u.%u build %u\n", version.major, version.minor, version.build);
    return 0;
}
