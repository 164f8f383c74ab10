// Placeholder until the logger lands.
