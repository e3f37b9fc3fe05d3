// Entry point: the native-messaging host or the desktop agent, chosen by the command line.
int main()
{
    return 0;
}
