// SPDX-License-Identifier: MIT
// Stand-in for the e-signature application of the demo release: it proves that it was started by
// the updater, from the work directory, with the launch recipe's arguments.
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.LocalDateTime;

public final class Plx {
    public static void main(String[] args) throws IOException {
        Path workDir = Paths.get("").toAbsolutePath();
        String report = String.join("\n",
                "Korvane e-imza (demo) started at " + LocalDateTime.now(),
                "  working directory: " + workDir,
                "  java: " + System.getProperty("java.version") + " (" + System.getProperty("java.home") + ")",
                "  plx.jar found next to it: " + Files.exists(workDir.resolve("plx.jar")),
                "  arguments seen by the JVM: " + String.join(" ",
                        java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()),
                "");
        Path target = workDir.resolve("plx-report.txt");
        Path partial = workDir.resolve("plx-report.txt.tmp");
        Files.write(partial, report.getBytes(StandardCharsets.UTF_8));
        Files.move(partial, target, java.nio.file.StandardCopyOption.REPLACE_EXISTING,
                java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }
}
