// Ends at once: its pid, once reaped, names a process that no longer exists.
int main() { return 0; }
