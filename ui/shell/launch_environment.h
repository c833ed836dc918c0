// Process settings made before the application object exists.
#pragma once

// Without TZ, the C library looks at /etc/localtime again for every local
// time conversion, which makes listing a large gallery (one creation date
// per image, compared while sorting) take seconds. Naming the file once
// keeps the same local time zone and reads it a single time.
void useCachedLocalTimeZone();
