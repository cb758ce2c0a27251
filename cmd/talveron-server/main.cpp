// talveron-server: the central server.
int main() { return 0; }
