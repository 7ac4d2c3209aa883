// A program built the way a NuGet user builds one: against the package's
// assembly only, no declarations of its own. It prints the assembly's version,
// then the library's release, one device's hello answer and one parameter in
// the same lines as nuget_c_reference.c, so that the two can be compared line
// by line.
//
// Usage: nuget_consumer PORT ADDRESS PARAMETER GROUPS
using System;
using Qx318Rs485;

static class NugetConsumer
{
    const uint BaudRate = 115200;

    static int Fail(string call)
    {
        Qx318Failure reason = Qx318.LastFailure();
        string detail = Qx318.LastFailureDetail();
        Console.Error.WriteLine(call + " failed: " + reason + " (" + Qx318.FailureText(reason) +
                                "): " + detail);
        return 1;
    }

    static int Main(string[] args)
    {
        if (args.Length != 4)
        {
            Console.Error.WriteLine("usage: nuget_consumer PORT ADDRESS PARAMETER GROUPS");
            return 2;
        }
        int address = int.Parse(args[1]);
        ushort code = Qx318.ParameterCode(int.Parse(args[2]), int.Parse(args[3]));
        Console.WriteLine("assembly " + typeof(Qx318).Assembly.GetName().Version);
        Console.WriteLine("library " + Qx318.LibraryVersion());

        IntPtr port;
        if (Qx318.QX318_OpenPort(args[0], BaudRate, out port) == 0)
            return Fail("QX318_OpenPort");
        try
        {
            HelloAnswer hello;
            if (Qx318.QX318_HelloCmd(port, address, out hello) == 0)
                return Fail("QX318_HelloCmd");
            Console.WriteLine("hello " + hello.Value1 + " " + hello.Value2 + " " + hello.Value3 +
                              " " + hello.Value4 + " " + hello.Value5 + " " + hello.Value6 + " " +
                              hello.Value7);
            ushort value;
            if (Qx318.QX318_ReadParameter(port, address, code, out value) == 0)
                return Fail("QX318_ReadParameter");
            Console.WriteLine("parameter 0x" + code.ToString("x4") + " " + value);
        }
        finally
        {
            Qx318.QX318_ClosePort(port);
        }
        return 0;
    }
}
