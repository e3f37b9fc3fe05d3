// Entry point: the native-messaging host or the desktop agent, chosen by the command line.
#include "app/entry.h"

int main(int argc, char** argv)
{
    return larkspire::app::main_entry(argc, argv);
}
