// Plays a video player or game: resets the X screen saver a few times, as
// such programs do every few seconds, and never sends any input.
#include <X11/Xlib.h>

#include <unistd.h>

int main()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 1;
    for (int i = 0; i < 3; ++i) {
        XResetScreenSaver(d);
        XSync(d, False);
        usleep(50 * 1000);
    }
    XCloseDisplay(d);
    return 0;
}
