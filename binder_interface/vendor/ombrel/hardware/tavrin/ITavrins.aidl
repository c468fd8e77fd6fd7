/*
 * The command interface of the vendor network-policy daemon tavrin.
 */

package vendor.ombrel.hardware.tavrin;

@VintfStability
interface ITavrins {
    /**
     * Runs one command line ("tavrin <command word> ...") and returns true when it succeeded.
     */
    boolean dispatchTavrinCmd(in String cmd);
}
