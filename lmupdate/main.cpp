#include "lmupdateapp.h"

int main(int argc, char** argv)
{
    // The update description's URL is the last argument.
    if (argc < 2)
        return 0;
    LmUpdateApp app(argc, argv);
    if (!app.isPrimaryInstance())
        return app.handedOver() ? 0 : 1;
    return app.exec();
}
